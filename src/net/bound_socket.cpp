/*
 * Puts an address list in an order that alternates between IP families, and makes one timed TCP
 * connection attempt. The attempt takes an open socket from bound_socket and races its connect
 * against a timer; the first to finish cancels the other. Connect errors come back as IoError
 * values.
 */
#include "net/bound_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::net {

namespace asio = boost::asio;

std::vector<Tcp::endpoint> interleave_addresses(const std::vector<Tcp::endpoint>& addresses) {
  if (addresses.empty()) return {};
  const bool first_v4 = addresses.front().address().is_v4();
  std::vector<Tcp::endpoint> a, b;
  for (const auto& e : addresses) (e.address().is_v4() == first_v4 ? a : b).push_back(e);
  std::vector<Tcp::endpoint> out;
  out.reserve(addresses.size());
  // Runs until the longer list is used up. Three IPv6 addresses followed by one IPv4 give a = 3
  // and b = 1, so the result is v6, v4, v6, v6.
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

asio::awaitable<Result<TcpSocket, IoError>> connect_with_timeout(std::optional<BindTarget> target,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 Tcp::endpoint remote, std::uint32_t receive_buffer) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto made = bound_socket(executor, target, remote, receive_buffer);
  if (!made) co_return made.error();
  TcpSocket socket = std::move(*made);

  asio::steady_timer deadline(executor, limit);
  // as_tuple returns errors as values. If a refused connect threw instead, the || would not count
  // it as finished and would wait on for the timer.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // Connects this one address on the socket as it is: the socket is open, so
  // asio neither reopens it nor loses the binding.
  auto outcome = co_await (socket.async_connect(remote, token) || deadline.async_wait(token));
  // Index 1 means the timer finished first.
  if (outcome.index() == 1) {
    socket.close();
    co_return IoError::other(std::string(kConnectTimedOut), IoError::Kind::TimedOut);
  }
  const auto [ec] = std::get<0>(outcome);
  if (ec) {
    socket.close();
    co_return IoError::from_error_code(ec);
  }
  co_return std::move(socket);
}

}  // namespace kelp::net
