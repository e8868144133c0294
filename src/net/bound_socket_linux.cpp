// Sockets tied to one adapter on Linux: SO_BINDTOIFINDEX (SO_BINDTODEVICE on
// kernels before 5.0) plus a bind to the adapter's address, so that both the
// route lookup and the source address follow the adapter.

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/files.hpp"
#include "net/bound_socket.hpp"

namespace kelp::net {

namespace {

Result<void, IoError> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return IoError::last_os_error();
  return {};
}

Result<void, IoError> bind_to_index(int fd, std::uint32_t index) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  if (errno != ENOPROTOOPT) return IoError::last_os_error();
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return IoError::last_os_error();
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return IoError::last_os_error();
  }
  return {};
}

// The kernel doubles what it is asked for and caps it at net.core.rmem_max.
int buffer_value(std::uint32_t bytes) {
  return static_cast<int>(std::min<std::uint32_t>(bytes, std::numeric_limits<int>::max() / 2));
}

}  // namespace

Result<void, IoError> fix_receive_buffer(TcpSocket& socket, std::uint32_t bytes) {
  return set_int(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, buffer_value(bytes));
}

Result<void, IoError> set_unicast_if(TcpSocket& socket, std::uint32_t index, bool /*ipv4*/) {
  return bind_to_index(socket.native_handle(), index);
}

Result<TcpSocket, IoError> bound_socket(const boost::asio::any_io_executor& executor,
                                        const std::optional<BindTarget>& target, const Tcp::endpoint& remote,
                                        std::uint32_t receive_buffer) {
  const bool v6 = remote.address().is_v6();
  const Tcp protocol = v6 ? Tcp::v6() : Tcp::v4();

  // Checked before the socket exists: nothing is sent and nothing to close.
  if (target && (v6 ? !target->ipv6 : !target->ipv4)) {
    return IoError::other(std::string(kNoAddressOfFamily));
  }

  // Closed unless handed on to the socket.
  base::UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return IoError::last_os_error();

  if (auto r = set_int(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1); !r) return r.error();
  if (auto r = set_int(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r.error();
  if (auto r = set_int(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count())); !r) {
    return r.error();
  }
  if (auto r = set_int(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count())); !r) {
    return r.error();
  }

  // Before connect: the window scale is agreed in the handshake.
  if (receive_buffer > 0) {
    if (auto r = set_int(fd.get(), SOL_SOCKET, SO_RCVBUF, buffer_value(receive_buffer)); !r) return r.error();
  }

  TcpSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return IoError::from_error_code(ec);
  fd.release();

  if (target) {
    if (auto r = set_unicast_if(socket, target->index, !v6); !r) return r.error();
    const Tcp::endpoint local = v6 ? Tcp::endpoint(*target->ipv6, 0) : Tcp::endpoint(*target->ipv4, 0);
    if (::bind(socket.native_handle(), local.data(), static_cast<socklen_t>(local.size())) != 0) {
      return IoError::last_os_error();
    }
  }
  return socket;
}

bool kernel_routes_to(const Tcp::endpoint& remote) {
  // Connecting a datagram socket only looks the route up: nothing is sent.
  base::UniqueFd fd(::socket(remote.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), remote.data(), static_cast<socklen_t>(remote.size())) == 0;
}

}  // namespace kelp::net
