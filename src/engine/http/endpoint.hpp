#pragma once
// Endpoint: where a connection goes. Two links share connections exactly when
// their endpoints are equal.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace kelp::base {
class Url;
}

namespace kelp::engine {

struct Endpoint {
  // The host as the URL parser serialises it: a lower-case (IDNA) domain, a
  // dotted IPv4 address, or an IPv6 address in square brackets.
  std::string host;
  // The explicit port, else 80 for http and 443 for https.
  std::uint16_t port = 0;
  bool tls = false;

  // Fails as EngineError::InvalidUrl "unsupported scheme {}" for a scheme
  // other than http and https (checked first), "missing host" without a host.
  static Result<Endpoint, EngineError> from_url(const base::Url& url);

  // The scheme's default port: 443 with TLS, else 80.
  std::uint16_t default_port() const { return tls ? 443 : 80; }

  // Byte-for-byte host comparison: the parser has already normalised it.
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace kelp::engine
