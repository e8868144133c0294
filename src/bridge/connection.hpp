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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/bridge_state.hpp"
#include "bridge/request_handler.hpp"

namespace kelp::bridge {

inline constexpr std::chrono::seconds kHeaderReadTimeout{5};
// The bound of an offer body's read, and of writing one answer.
inline constexpr std::chrono::seconds kBodyReadTimeout{10};

// A connection's place under the accept loop's cap. The place is the
// connection's to keep only while it serves a request that has shown the
// token (a matching Bearer, or an offer whose signature checks out). At any
// other time (waiting for a request head, none yet or kept alive after an
// answer; draining after its last answer; serving a request that has not
// shown the token, such as an offer whose body is still on its way and cannot
// be checked before it is all in) the loop may take the place back for a
// newer connection: the socket is then closed and the connection ends without
// a byte more. So nobody without the token can hold the places a paired
// extension needs.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  // Made waiting, from now. `strand` is the connection's.
  explicit ConnectionSlot(boost::asio::any_io_executor strand);

  // On the connection's strand. The socket whose wait a take-back cancels,
  // until detach (before the socket goes); false when the place was taken
  // back already.
  bool attach(boost::asio::ip::tcp::socket& socket);
  void detach();
  // The connection starts waiting for a head (or draining); false when the
  // place was taken back meanwhile.
  bool start_waiting();
  // A head is in and its request is served, not yet proven; false when the
  // place was taken back meanwhile (the head is then dropped with the
  // connection).
  bool head_arrived();
  // The request being served has shown the token: the place is kept until
  // the connection waits again. False when it was taken back before.
  bool proven();

  // From any thread. When the connection began what it does now, while its
  // place may be taken back; nothing while it serves a proven request.
  std::optional<std::chrono::steady_clock::time_point> yields_since() const;
  // Takes the place back and closes the socket; false when the connection
  // serves a proven request, or was taken back already.
  bool take_back();

 private:
  enum State : int { kProven, kWaiting, kUnproven, kTakenBack };
  boost::asio::any_io_executor strand_;
  std::atomic<int> state_{kWaiting};
  std::atomic<std::chrono::steady_clock::rep> since_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // the strand's
};

// Runs the connection to its end. The socket's executor must be a strand:
// the stream's timer and the coroutine share it. Without a slot the
// connection is never taken back.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, BridgeState state,
                                              std::shared_ptr<ConnectionSlot> slot = nullptr);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The bytes of an answer: status line, the response's headers with lower-case
// names, content-length (not for 204), "connection: close" when `close`, the
// date, then the body unless the status is 204 or the request was a HEAD.
std::string serialize_response(const Response& res, bool head_request, bool close,
                               std::chrono::system_clock::time_point now);

}  // namespace kelp::bridge
