#include "engine/http/request.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "base/async/timeout.hpp"
#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/percent.hpp"
#include "engine/http/connect.hpp"

namespace kelp::engine {
namespace asio = boost::asio;

namespace {

// RFC 9110 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar); }

// Tab, or a byte of 0x20 and above other than DEL: no CR or LF can slip in.
bool valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Visible ASCII (and tab): a Location we are willing to follow.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// An origin-form target: "/" then visible ASCII, never a fragment.
bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '#';
  });
}

bool is_local_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || a.to_uint() == 0;
}

bool is_local_v6(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return is_local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  auto b = a.to_bytes();
  return a.is_unspecified() || a.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

void Request::set(std::string_view name, std::string value) {
  std::string key = base::ascii_lower(name);
  for (auto& [n, v] : headers) {
    if (n == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string_view> Request::get(std::string_view name) const {
  std::string key = base::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Request::serialize() const {
  std::string out = fmt::format("GET {} HTTP/1.1\r\n", target);
  for (const auto& [n, v] : headers) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Result<Request, EngineError> build_request(const base::Url& url, const Endpoint& endpoint,
                                           const RequestOptions& options, const std::optional<RangeRequest>& range,
                                           Credentials credentials) {
  Request request;
  request.target = std::string(url.path());
  if (auto query = url.query()) {
    request.target += '?';
    request.target += *query;
  }
  if (!valid_target(request.target)) return EngineError::invalid_url("bad path");

  std::string host =
      endpoint.port == endpoint.default_port() ? endpoint.host : fmt::format("{}:{}", endpoint.host, endpoint.port);
  if (!valid_value(host)) return EngineError::invalid_url("bad host");
  request.set("host", std::move(host));
  request.set("accept", "*/*");
  request.set("accept-encoding", "identity");
  if (valid_value(options.user_agent)) request.set("user-agent", options.user_agent);

  if (credentials.user_info && !url.username().empty()) {
    // The link holds user and password percent-encoded; the server expects
    // the text they stand for.
    std::string pair = base::percent_decode(url.username()) + ":" + base::percent_decode(url.password());
    std::string value = "Basic " + base::base64_encode(pair);
    if (valid_value(value)) request.set("authorization", std::move(value));
  }

  for (const auto& [name, value] : options.headers) {
    if (!valid_name(name)) continue;
    if (base::ascii_iequals(name, "host") || base::ascii_iequals(name, "range") ||
        base::ascii_iequals(name, "accept-encoding"))
      continue;
    if (!credentials.headers && is_credential_header(name)) continue;
    if (!valid_value(value)) continue;
    request.set(name, value);
  }

  if (range) {
    std::string value =
        range->end ? fmt::format("bytes={}-{}", range->start, *range->end) : fmt::format("bytes={}-", range->start);
    if (!valid_value(value)) return EngineError::invalid_url("bad range");
    request.set("range", std::move(value));
    if (range->if_range && valid_value(*range->if_range)) request.set("if-range", *range->if_range);
  }
  return request;
}

bool credentials_allowed(const Endpoint& origin, const Endpoint& hop) {
  if (!base::ascii_iequals(origin.host, hop.host)) return false;
  bool same_port = origin.port == hop.port || (!origin.tls && origin.port == 80 && hop.tls && hop.port == 443);
  if (!same_port) return false;
  return !(origin.tls && !hop.tls);
}

namespace {

// Judges the link's host: a localhost name, or an address `v4` or `v6` accepts.
template <class V4, class V6>
bool host_is(const base::Url& url, V4 v4, V6 v6) {
  auto host = url.host();
  if (!host) return false;
  boost::system::error_code ec;
  switch (url.host_kind()) {
    case base::HostKind::Domain: {
      std::string_view h = *host;
      while (!h.empty() && h.back() == '.') h.remove_suffix(1);
      if (h.empty()) return false;
      std::string name = base::ascii_lower(h);
      return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
    }
    case base::HostKind::Ipv4: {
      auto a = asio::ip::make_address_v4(std::string(*host), ec);
      return !ec && v4(a);
    }
    case base::HostKind::Ipv6: {
      std::string_view h = *host;
      if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      auto a = asio::ip::make_address_v6(std::string(h), ec);
      return !ec && v6(a);
    }
    default:
      return false;
  }
}

// A connection whose fixed receive buffer was sized for a speed limit that
// has since been lifted would cap its speed for the rest of its life (Linux
// cannot hand a fixed buffer back to autotuning), and one opened with
// autotuning before a limit was set can take in far more than the limit: so
// a connection is reused only while a new one would be opened the same way.
bool fits_receive_buffer(const Connection& connection, const std::optional<net::BindTarget>& bind,
                         const RequestOptions& options) {
  if (!options.receive_buffers) return connection.receive_buffer() == 0;
  std::uint32_t wanted = options.receive_buffers->size_for(bind);
  if (!bind) wanted = options.receive_buffers->size_leaving_by(connection.local()).value_or(wanted);
  return (connection.receive_buffer() == 0) == (wanted == 0);
}

}  // namespace

bool is_local_host(const base::Url& url) { return host_is(url, is_local_v4, is_local_v6); }

bool is_loopback_host(const base::Url& url) {
  return host_is(
      url, [](const asio::ip::address_v4& a) { return a.is_loopback(); },
      [](const asio::ip::address_v6& a) { return net::is_loopback_address(asio::ip::address(a)); });
}

asio::awaitable<Result<SendResult, EngineError>> send(std::optional<Connection>& slot,
                                                      const std::optional<net::BindTarget>& bind, const base::Url& url,
                                                      const RequestOptions& options,
                                                      const std::optional<RangeRequest>& range) {
  if (options.origin && !options.origin->endpoint) co_return options.origin->endpoint.error();
  const bool local_start = is_local_host(url) || (options.origin && is_local_host(options.origin->link));

  // Each hop's endpoint is worked out once, here, and serves the choice of
  // connection, the connection itself and the request's Host.
  std::optional<Endpoint> own;  // the first hop's
  base::Url current = url;
  int hops = 0;
  for (;;) {
    if (hops > kMaxRedirects) co_return EngineError::too_many_redirects();
    ++hops;
    auto endpoint = Endpoint::from_url(current);
    if (!endpoint) co_return endpoint.error();
    if (!own) own = *endpoint;
    const Endpoint& origin = options.origin ? *options.origin->endpoint : *own;
    const Credentials credentials{.user_info = credentials_allowed(*own, *endpoint),
                                  .headers = credentials_allowed(origin, *endpoint)};

    std::optional<Response> head;
    for (int attempt = 1; !head; ++attempt) {
      bool reused = false;
      if (slot && slot->endpoint() == *endpoint && fits_receive_buffer(*slot, bind, options) && slot->usable()) {
        reused = slot->answered() > 0;
      } else {
        auto fresh = co_await connect(*endpoint, bind, options);
        if (!fresh) co_return fresh.error();
        slot.emplace(std::move(*fresh));
      }
      auto request = build_request(current, *endpoint, options, range, credentials);
      if (!request) co_return request.error();
      const std::string bytes = request->serialize();

      auto answer = co_await base::with_timeout(options.head_timeout, slot->exchange(bytes));
      if (!answer) {
        slot.reset();
        co_return EngineError::timeout("response headers");
      }
      if (!*answer) {
        // A kept connection may have been closed by the server between our
        // liveness check and the request: one fresh try covers that.
        slot.reset();
        if (reused && attempt == 1) continue;
        co_return std::move(*answer).error();
      }
      head.emplace(std::move(**answer));
    }

    if (head->status < 300 || head->status > 399) co_return SendResult{std::move(*head), std::move(current)};
    auto location = head->header("location");
    if (!location || !visible_ascii(*location)) co_return SendResult{std::move(*head), std::move(current)};
    auto next = base::Url::parse(*location, &current);
    if (!next) co_return EngineError::invalid_url(std::string(next.error().message));
    if (is_local_host(*next) && !local_start) {
      co_return EngineError::unexpected("refused a redirect to a local address");
    }
    // The redirect's body is never read, so its connection cannot carry the
    // next request.
    slot.reset();
    current = std::move(*next);
  }
}

}  // namespace kelp::engine
