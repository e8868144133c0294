#pragma once
// The URL Standard's host parser and host serialiser, used by the URL parser
// only. The result is the host already serialised: IPv6 in brackets and in
// its compressed form, IPv4 in dotted decimal, domains in ASCII lower case.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace kelp::base::url_detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string serialized;
};

// input is the host as it appears in the link (still percent-encoded, valid
// UTF-8). not_special selects the opaque-host parser for non-special schemes.
Result<ParsedHost, UrlError> parse_host(std::string_view input, bool not_special);

}  // namespace kelp::base::url_detail
