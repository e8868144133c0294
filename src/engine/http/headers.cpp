/*
 * Compares the name with three fixed ones, so "Cookie" and "COOKIE" both count as credentials.
 */
#include "engine/http/headers.hpp"

#include "base/text/ascii.hpp"

namespace kelp::engine {

bool is_credential_header(std::string_view name) {
  return base::ascii_iequals(name, "cookie") || base::ascii_iequals(name, "authorization") ||
         base::ascii_iequals(name, "proxy-authorization");
}

}  // namespace kelp::engine
