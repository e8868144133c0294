/*
 * Builds an Endpoint from a parsed URL, returning the first failed check as an error instead of
 * throwing.
 */
#include "engine/http/endpoint.hpp"

#include <fmt/format.h>

#include "base/url/url.hpp"

namespace kelp::engine {

Result<Endpoint, EngineError> Endpoint::from_url(const base::Url& url) {
  std::string_view scheme = url.scheme();
  if (scheme != "http" && scheme != "https") {
    return EngineError::invalid_url(fmt::format("unsupported scheme {}", scheme));
  }
  auto host = url.host();
  if (!host || host->empty()) return EngineError::invalid_url("missing host");
  Endpoint e;
  e.host = std::string(*host);
  e.tls = scheme == "https";
  // Needs tls set first, since default_port reads it: https without a port gives 443.
  e.port = url.port().value_or(e.default_port());
  return e;
}

}  // namespace kelp::engine
