#pragma once
// Connection: one open HTTP/1.1 client connection, with one owner at a time.
//
// There is no task driving the connection in the background: the owner's own
// coroutine writes each request and reads the answer, head first through
// `exchange`, then the body through `read_body`, possibly in a later task than
// the one that sent the request. Ownership moves with the object; it is never
// shared, so nothing in it is locked. Destroying it closes the socket at once,
// in the middle of a body or not.
//
// A connection is dead after any I/O error (cancellation included), the end of
// the stream, a response without keep-alive, or a response whose body was left
// unread when the next request comes; `usable` also peeks at the idle socket so
// that a connection the server closed while it sat unused is not picked again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/http/endpoint.hpp"
#include "engine/http/stream.hpp"

namespace kelp::engine {

// A response head. The body stays on the connection that received it.
struct Response {
  std::uint16_t status = 0;
  boost::beast::http::fields headers;

  // The first value of the named header (case-insensitive), if present.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Connection {
 public:
  // Heads larger than this fail the response; Beast's default (8 KiB) is too
  // small for the cookie-laden heads of some CDNs.
  static constexpr std::uint32_t kHeaderLimit = 400 * 1024;
  // The read buffer while a head is read: Beast reads as much as the buffer
  // has room for, up to 64 KiB, and the bytes after the head are mostly body,
  // which a body of known length reads straight into the caller's buffer. Kept
  // small, a connection holds a page or two of its own instead of the 64 KiB
  // the kernel would write into a larger one.
  static constexpr std::size_t kHeadBuffer = 8 * 1024;
  // Reserved read buffer of a body read through the parser (chunked, coded,
  // ended by the close): without it Beast reads 512 bytes per call.
  static constexpr std::size_t kReadBuffer = 256 * 1024;

  Connection(Endpoint endpoint, boost::asio::ip::tcp::endpoint remote, Stream stream);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  const Endpoint& endpoint() const;
  // The executor of the socket: its reactor's context.
  boost::asio::any_io_executor get_executor();
  // The address the winning TCP attempt reached.
  const boost::asio::ip::tcp::endpoint& remote() const;
  // The address the socket was given at its end: the one of the adapter its
  // traffic leaves by. Unspecified when the system could not tell.
  const boost::asio::ip::address& local() const;
  // Response heads received on this connection.
  std::uint32_t answered() const;
  // The receive buffer its socket was given before it connected; 0 for the
  // kernel's autotuning.
  std::uint32_t receive_buffer() const;
  void set_receive_buffer(std::uint32_t bytes);

  // True when another request may go out on this connection now.
  bool usable();
  bool dead() const;

  // Writes one serialised request and reads its response head, skipping 1xx
  // interim answers (101 is final and leaves the connection dead). Not bounded
  // in time: the caller races it against its own timer. Errors are
  // EngineError::Http carrying the connection layer's short description.
  // Cancellation while it waits throws operation_aborted and leaves the
  // connection dead.
  boost::asio::awaitable<Result<Response, EngineError>> exchange(std::string_view request);

  // Reads the next bytes of the current response's body into `out` (not
  // empty) and returns how many; 0 means the body has ended. Errors are
  // EngineError::Http; cancellation while it waits throws operation_aborted
  // and leaves the connection dead (bytes that came with the cancellation are
  // returned first, and the next read throws).
  boost::asio::awaitable<Result<std::size_t, EngineError>> read_body(std::span<std::uint8_t> out);

  // The current response's body has been read to its end (or it had none).
  bool body_done() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kelp::engine
