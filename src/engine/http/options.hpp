#pragma once
// The request settings shared by every request of one download, and the byte
// range of one GET.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/http/endpoint.hpp"
#include "engine/http/headers.hpp"
#include "engine/http/receive_buffers.hpp"
#include "engine/http/tls.hpp"

namespace kelp::engine {

// The link that a download's Cookie and Authorization headers belong to, with
// where it leads, worked out once for all the download's requests.
struct Origin {
  explicit Origin(base::Url url) : link(std::move(url)), endpoint(Endpoint::from_url(link)) {}

  base::Url link;
  // Every request fails with its error when the link leads nowhere we go.
  Result<Endpoint, EngineError> endpoint;
};

struct RequestOptions {
  // The User-Agent value ("Kelp/0.1.0" from the job's configuration).
  std::string user_agent;
  // The download's plain headers followed by its unsealed secret ones.
  Headers headers;
  // The link the download's Cookie and Authorization headers belong to (its
  // first link); when absent, each request's own link is their origin. A
  // link's user name and password always belong to that link alone.
  std::optional<Origin> origin;
  // Bound of each TCP attempt and of the TLS handshake.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Bound of the wait for a response head, per hop.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(20);
  // The TLS configuration; empty means the process-wide one over the built-in
  // roots (tls_config()). Tests set another, and so does a run that was given
  // a CA file (JobConfig::tls).
  TlsConfig tls;
  // The receive buffer of each new connection, by its route; none leaves the
  // kernel's autotuning on for all. Shared by every copy of these options.
  std::shared_ptr<const ReceiveBuffers> receive_buffers;
};

struct RangeRequest {
  std::uint64_t start = 0;
  // Last byte asked for, inclusive; absent: to the end of the resource.
  std::optional<std::uint64_t> end;
  // Validator sent as If-Range.
  std::optional<std::string> if_range;
};

}  // namespace kelp::engine
