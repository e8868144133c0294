/*
 * Opens and accepts TCP sockets through direct system calls, which set close-on-exec and
 * non-blocking mode as the descriptor is created, and then hands the descriptor to Asio. Until
 * assign succeeds a UniqueFd owns it; the release afterwards leaves Asio as the one owner, so it
 * is not closed twice.
 */
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "net/listen_socket.hpp"

namespace kelp::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor, IoError> open_acceptor(const asio::any_io_executor& executor, const tcp& protocol) {
  base::UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return IoError::last_os_error();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  // Returning here leaves the descriptor with fd, which closes it.
  if (ec) return IoError::from_error_code(ec);
  (void)fd.release();
  return acceptor;
}

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_connection(
    tcp::acceptor& acceptor, const asio::any_io_executor& executor) {
  tcp::socket socket(executor);
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::pair{wait_ec, std::move(socket)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Copied at once, because a later call may overwrite errno.
      const int err = errno;
      // Taken by another waiter, or given up by the peer before we came to it.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      co_return std::pair{boost::system::error_code(err, boost::system::system_category()), std::move(socket)};
    }
    base::UniqueFd owned(fd);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Asio must be told the protocol of a descriptor it did not open, so the family is read from
    // the accepted socket's local address. If getsockname fails, the socket is assigned as IPv4.
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
    boost::system::error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) co_return std::pair{ec, std::move(socket)};
    (void)owned.release();
    co_return std::pair{boost::system::error_code(), std::move(socket)};
  }
}

}  // namespace kelp::net
