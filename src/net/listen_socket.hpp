#pragma once
// Listening sockets and the connections they accept, close-on-exec from the
// moment they exist. Asio opens and accepts without it, so a program the
// process starts meanwhile (the web view's helper processes, say) would hold
// the port and every accepted connection open for as long as it runs.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::net {

// An open acceptor of `protocol` on `executor`, neither bound nor listening.
Result<boost::asio::ip::tcp::acceptor, IoError> open_acceptor(const boost::asio::any_io_executor& executor,
                                                              const boost::asio::ip::tcp& protocol);

// Waits for a pending connection and accepts it as a socket on `executor`.
// Errors come back as values (an accept refused for want of descriptors
// included, with the connection still queued); a wait cancelled gives
// operation_aborted.
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

}  // namespace kelp::net
