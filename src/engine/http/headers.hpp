#pragma once
// Request headers as the user gave them (name, value), in order, and the one
// rule for which of them carry credentials.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::engine {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// "cookie", "authorization" and "proxy-authorization", ASCII case aside:
// sent only to the credentials' own origin, and never saved in clear.
bool is_credential_header(std::string_view name);

}  // namespace kelp::engine
