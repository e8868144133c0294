#pragma once
// serve_connection runs one accepted loopback connection as an HTTP/1.1
// server: requests one after another, each handed to handle_request, keep-alive
// unless the client asks otherwise. What the parser (Beast) leaves to us:
//  - each request head must be complete within 5 s, counted from the start of
//    the connection and again after each response; the connection is then
//    closed without a byte;
//  - an offer body must arrive within 10 s of the handler asking for it, or
//    the connection is closed without an answer (a local process cannot hold a
//    socket open by trickling a body);
//  - "Expect: 100-continue" is answered with a 100 only when the handler asks
//    for the body, so a refused offer is never sent;
//  - every answer has lower-case header names and a Date; a 204 and any answer
//    to HEAD go out without a body;
//  - an answer given while the request's body was left unread closes the
//    connection: those bytes are never parsed as the next request.
// Errors of a connection end it silently; nothing reaches the accept loop.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/bridge_state.hpp"
#include "bridge/request_handler.hpp"

namespace kelp::bridge {

inline constexpr std::chrono::seconds kHeaderReadTimeout{5};
// The bound of an offer body's read, and of writing one answer.
inline constexpr std::chrono::seconds kBodyReadTimeout{10};

// Runs the connection to its end. The socket's executor must be a strand:
// the stream's timer and the coroutine share it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, BridgeState state);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The bytes of an answer: status line, the response's headers with lower-case
// names, content-length (not for 204), "connection: close" when `close`, the
// date, then the body unless the status is 204 or the request was a HEAD.
std::string serialize_response(const Response& res, bool head_request, bool close,
                               std::chrono::system_clock::time_point now);

}  // namespace kelp::bridge
