#include "engine/http/connect.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/sleep.hpp"
#include "base/async/task_group.hpp"
#include "engine/http/name_lookups.hpp"
#include "engine/http/tls.hpp"
#include "net/bound_socket.hpp"

namespace kelp::engine {
namespace asio = boost::asio;

namespace {

// What one task of the race reports: an attempt's outcome, or that the wait
// of round `round` elapsed.
struct RaceEvent {
  bool timer = false;
  std::uint64_t round = 0;
  std::optional<TcpSocket> socket;
  TcpEndpoint remote;
  IoError error;
};

asio::awaitable<RaceEvent> attempt_task(ConnectAttempt attempt, TcpEndpoint remote) {
  RaceEvent ev;
  ev.remote = remote;
  try {
    auto r = co_await attempt(remote);
    if (r) {
      ev.socket.emplace(std::move(*r));
    } else {
      ev.error = r.error();
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation by the race itself ends the task unreported.
    if (e.code() == asio::error::operation_aborted) throw;
    ev.error = IoError::other(e.what());
  } catch (const std::exception& e) {
    ev.error = IoError::other(e.what());
  }
  co_return ev;
}

asio::awaitable<RaceEvent> timer_task(Sleep sleep, std::chrono::steady_clock::duration wait, std::uint64_t round) {
  co_await sleep(wait);
  RaceEvent ev;
  ev.timer = true;
  ev.round = round;
  co_return ev;
}

bool is_v4(const TcpEndpoint& e) { return e.address().is_v4(); }

}  // namespace

asio::awaitable<Result<TcpConnected, IoError>> race_attempts(std::vector<TcpEndpoint> addresses,
                                                             std::chrono::steady_clock::duration timeout,
                                                             ConnectAttempt attempt, Sleep sleep) {
  // The waits are tasks of the same group as the attempts, so that one
  // next() sees whichever comes first and no finished attempt is lost to a
  // cancelled wait. A wait of an earlier round is stale and ignored.
  base::TaskGroup<RaceEvent> group(co_await asio::this_coro::executor);
  std::size_t next = 0;
  std::size_t running = 0;
  std::uint64_t round = 0;
  std::optional<IoError> last_error;
  for (;;) {
    if (next < addresses.size()) {
      group.spawn(attempt_task(attempt, addresses[next]));
      ++next;
      ++running;
    }
    if (running == 0) {
      if (last_error) co_return *last_error;
      co_return IoError::other(std::string(net::kConnectTimedOut), IoError::Kind::TimedOut);
    }
    auto wait = next < addresses.size() ? std::chrono::steady_clock::duration(kAttemptStagger)
                                        : timeout + std::chrono::seconds(1);
    group.spawn(timer_task(sleep, wait, ++round));
    for (;;) {
      std::optional<RaceEvent> ev = co_await group.next();
      if (!ev) co_return IoError::other("connection attempts vanished");
      if (ev->timer) {
        if (ev->round == round) break;
        continue;
      }
      --running;
      if (ev->socket) {
        group.abort_all();
        co_return TcpConnected{std::move(*ev->socket), ev->remote};
      }
      last_error = std::move(ev->error);
      break;
    }
  }
}

std::vector<TcpEndpoint> usable_addresses(const std::vector<TcpEndpoint>& resolved,
                                          const std::optional<net::BindTarget>& bind,
                                          const std::function<bool(const TcpEndpoint&)>& routed) {
  std::vector<TcpEndpoint> ordered = net::interleave_addresses(resolved);
  std::vector<TcpEndpoint> out;
  if (bind) {
    for (const auto& e : ordered) {
      if (is_v4(e) ? bind->ipv4.has_value() : bind->ipv6.has_value()) out.push_back(e);
    }
    return out;
  }
  const bool any_v4 = std::any_of(ordered.begin(), ordered.end(), is_v4);
  const bool any_v6 = std::any_of(ordered.begin(), ordered.end(), [](const TcpEndpoint& e) { return !is_v4(e); });
  if (!(any_v4 && any_v6)) return ordered;
  // Only the kernel knows whether a family leads anywhere: an IPv6 network of
  // unique-local addresses routes as well as a global one, and a machine
  // without IPv6 has no route for it. An address with a route may still not
  // answer; the staggered race moves on to the next in time.
  for (const auto& e : ordered) {
    if (net::is_loopback_address(e.address()) || routed(e)) out.push_back(e);
  }
  // With no route to any, the attempts report the kernel's own error.
  if (out.empty()) return ordered;
  return out;
}

asio::awaitable<Result<TcpConnected, IoError>> connect_tcp(const std::vector<TcpEndpoint>& addresses,
                                                           const std::optional<net::BindTarget>& bind,
                                                           std::chrono::steady_clock::duration timeout,
                                                           std::uint32_t receive_buffer) {
  auto usable = usable_addresses(addresses, bind, net::kernel_routes_to);
  if (usable.empty()) co_return IoError::other("no address usable on this interface");
  ConnectAttempt attempt = [bind, timeout, receive_buffer](TcpEndpoint remote) {
    return net::connect_with_timeout(bind, timeout, remote, receive_buffer);
  };
  co_return co_await race_attempts(std::move(usable), timeout, std::move(attempt), base::sleep_for);
}

asio::awaitable<Result<std::vector<TcpEndpoint>, EngineError>> resolve(const Endpoint& endpoint) {
  std::string_view host = endpoint.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) co_return std::vector<TcpEndpoint>{TcpEndpoint(literal, endpoint.port)};

  std::string name(host);
  std::uint16_t port = endpoint.port;
  auto found = co_await name_lookups().look_up(name, port);
  if (!found) co_return EngineError::network(found.error());
  if (found->empty()) co_return EngineError::network(IoError::other(fmt::format("no address for {}", name)));
  co_return std::move(*found);
}

asio::awaitable<Result<Connection, EngineError>> connect(const Endpoint& endpoint,
                                                         const std::optional<net::BindTarget>& bind,
                                                         const RequestOptions& options) {
  auto addresses = co_await resolve(endpoint);
  if (!addresses) co_return addresses.error();
  std::uint32_t receive_buffer = options.receive_buffers ? options.receive_buffers->size_for(bind) : 0;
  auto tcp = co_await connect_tcp(*addresses, bind, options.connect_timeout, receive_buffer);
  if (!tcp) co_return EngineError::network(tcp.error());
  if (!bind && options.receive_buffers) {
    // Which adapter the kernel chose shows only now, in the local address;
    // its limit holds before the first byte is asked for.
    boost::system::error_code ec;
    const auto local = tcp->socket.local_endpoint(ec);
    const auto size = ec ? std::nullopt : options.receive_buffers->size_leaving_by(local.address());
    if (size && *size != receive_buffer && net::fix_receive_buffer(tcp->socket, *size)) receive_buffer = *size;
  }
  if (!endpoint.tls) {
    Connection plain(endpoint, tcp->remote, Stream(std::move(tcp->socket)));
    plain.set_receive_buffer(receive_buffer);
    co_return plain;
  }
  TlsConfig config = options.tls ? options.tls : tls_config();
  auto tls = co_await tls_handshake(std::move(tcp->socket), endpoint.host, config, options.connect_timeout);
  if (!tls) co_return tls.error();
  Connection secure(endpoint, tcp->remote, Stream(std::move(*tls)));
  secure.set_receive_buffer(receive_buffer);
  co_return secure;
}

}  // namespace kelp::engine
