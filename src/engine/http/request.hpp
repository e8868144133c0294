#pragma once
// Requests and redirects: the GET we write for a link, and `send`, which
// carries it over the caller's connection slot and follows redirects.
//
// Requests are serialised here rather than by Beast: the header order and
// lower-case names are fixed, and a header set twice keeps its first place.
//
// Credentials go only to hops of the same origin: same host (ASCII
// case-insensitive), same port or http:80 upgraded to https:443, and never
// from an https origin down to http. The download's Cookie, Authorization and
// Proxy-Authorization headers belong to its first link (the options' origin);
// a link's user name and password belong to that link, so a mirror sends its
// own and never the first link's cookies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/endpoint.hpp"
#include "engine/http/headers.hpp"
#include "engine/http/options.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// Redirect answers followed at most; the next one fails the request.
inline constexpr int kMaxRedirects = 10;

// A GET with its headers; names are kept in lower case, in wire order.
struct Request {
  std::string target;
  Headers headers;

  // Sets a header; a name already present keeps its place and takes the value.
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  // "GET {target} HTTP/1.1\r\n", "name: value\r\n" per header, "\r\n".
  std::string serialize() const;
};

// Which credentials may go with one request.
struct Credentials {
  bool user_info = false;  // the link's user name and password, as Basic
  bool headers = false;    // the download's Cookie, Authorization, Proxy-Authorization
};

// Builds the GET for `url`, which leads to `endpoint` (Endpoint::from_url).
// Errors: EngineError::InvalidUrl "bad path", "bad host", "bad range".
// Headers of the download with an invalid name or value are left out.
Result<Request, EngineError> build_request(const base::Url& url, const Endpoint& endpoint,
                                           const RequestOptions& options, const std::optional<RangeRequest>& range,
                                           Credentials credentials);

// Whether credentials of `origin` may go to `hop`.
bool credentials_allowed(const Endpoint& origin, const Endpoint& hop);

// A loopback, private, link-local or unspecified address, or a localhost
// name, judged on the link alone (no resolution). An IPv4-mapped IPv6 address
// is judged by its IPv4 part.
bool is_local_host(const base::Url& url);

// An address of the loopback network (127/8, ::1, IPv4-mapped 127/8) or a
// localhost name, judged on the link alone: a host that only the system's
// own routing reaches, never an adapter.
bool is_loopback_host(const base::Url& url);

struct SendResult {
  Response response;  // the body is read from the connection now in the slot
  base::Url url;      // the link that answered: the last hop
};

// Sends a GET for `url`, following up to 10 redirects, on the connection in
// `slot` when it leads to the same endpoint, is still usable and has a receive
// buffer of the kind (fixed or autotuned) a new one would get, else on a new
// one that replaces it. On success the slot holds the connection carrying the
// answer; the caller reads its body to the end or empties the slot before the
// next send on it. A reused connection that fails before the head is retried
// once on a fresh connection. Errors: those of connect and build_request,
// Timeout "response headers" (head_timeout per hop), Http, InvalidUrl for a
// Location that does not resolve, TooManyRedirects, Unexpected "refused a
// redirect to a local address" for a public start. Arguments must outlive the
// awaited call. Cancelling the caller throws operation_aborted; the connection
// the request went out on is then dead or gone from the slot.
boost::asio::awaitable<Result<SendResult, EngineError>> send(std::optional<Connection>& slot,
                                                             const std::optional<net::BindTarget>& bind,
                                                             const base::Url& url, const RequestOptions& options,
                                                             const std::optional<RangeRequest>& range);

}  // namespace kelp::engine
