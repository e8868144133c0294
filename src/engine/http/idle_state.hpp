#pragma once
// A look at an idle connection's socket without reading from it: has the
// server closed it (or sent something unasked) while it sat in a pool?

#include <boost/asio/ip/tcp.hpp>

namespace kelp::engine {

enum class IdleState {
  Quiet,   // nothing waiting: still open as far as we can tell
  Closed,  // end of stream or a socket error
  Data,    // bytes are waiting although no request is outstanding
};

// Never blocks and consumes nothing.
IdleState idle_state(boost::asio::ip::tcp::socket& socket);

}  // namespace kelp::engine
