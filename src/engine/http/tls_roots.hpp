#pragma once
// The trust anchors compiled into the program (generated at build time from
// the Mozilla roots of Debian's ca-certificates by cmake/gen_tls_roots.cmake).

#include <span>
#include <string_view>

namespace kelp::engine {

// One PEM certificate per entry, in file-name order.
std::span<const std::string_view> builtin_root_pems();

}  // namespace kelp::engine
