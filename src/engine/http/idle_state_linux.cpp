/*
 * Peeks at one byte with recv, retrying when a signal interrupts: a byte means Data, zero the
 * peer's end of stream, EAGAIN Quiet, and another error Closed.
 */
#include "engine/http/idle_state.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <sys/types.h>

namespace kelp::engine {

IdleState idle_state(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return IdleState::Closed;
  char byte;
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return IdleState::Data;
  if (n == 0) return IdleState::Closed;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? IdleState::Quiet : IdleState::Closed;
}

}  // namespace kelp::engine
