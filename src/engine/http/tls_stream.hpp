#pragma once
// TlsStream: the client end of TLS over one TCP socket, with OpenSSL driven
// through memory BIOs.
//
// A read takes from the socket whatever has arrived, up to a block of
// 256 KiB, into the stream's own buffer, and decrypts from there every
// complete record that fits the caller's buffer before it returns; later reads
// go on from the same block without a system call or a trip through the
// runtime until the block holds no complete record. Refilling the block
// takes what the socket holds at once, and waits through the runtime only
// when it holds nothing (or after a few blocks in a row, to let the other
// tasks of the thread run). A stream that asks the socket for one record at a
// time (about 16 KiB) pays one socket read and one completion per record
// instead. Writes (requests, handshake messages, alerts) are small and go out
// at once.
//
// One read and one write at a time, never two of the same kind; the owner's
// coroutine or strand orders them. Destroying the stream closes the socket
// without close_notify; an operation still pending ends with
// operation_aborted and touches nothing the stream owned but what it shares.
//
// A server's request to renegotiate is answered with a no_renegotiation
// alert: the peer identity and keys checked at the handshake are the only
// ones a connection ever has.
//
// Errors are those of Asio's TLS stream, so that callers tell them apart the
// same way: asio::error::eof after the peer's close_notify,
// ssl::error::stream_truncated when the TCP stream ends without one (a record
// cut short included), OpenSSL's reason in Asio's ssl category otherwise.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace kelp::engine {

class TlsStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

  // The most one socket read takes.
  static constexpr std::size_t kBlock = 256 * 1024;

  // A client over `socket` with the settings of `context`; the handshake is
  // still to run. Throws std::bad_alloc when OpenSSL cannot allocate.
  TlsStream(Socket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor();
  Socket& next_layer();
  SSL* native_handle();

  // The client handshake; cancelling it cancels the socket operation under way.
  boost::asio::awaitable<boost::system::error_code> handshake();

  // Decrypted bytes into `out`: at least one, or an error (an empty `out`
  // gets nothing at once).
  boost::asio::awaitable<ReadResult> read_some(std::span<std::uint8_t> out);

  // Encrypts all of `in` and writes it out before it completes.
  boost::asio::awaitable<ReadResult> write_some(std::span<const std::uint8_t> in);

  // The same as Asio asynchronous operations, for the HTTP layer. Each runs
  // as a coroutine on the handler's executor and forwards its cancellation.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto b = first_buffer<boost::asio::mutable_buffer>(buffers);
    return start(std::forward<Token>(token), [this, b] {
      return read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto b = first_buffer<boost::asio::const_buffer>(buffers);
    return start(std::forward<Token>(token), [this, b] {
      return write_some(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size()));
    });
  }

 private:
  struct State;

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <class Token, class Make>
  auto start(Token&& token, Make make) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Make make_op) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::co_spawn(ex, make_op(), finish(std::move(handler), slot));
        },
        token, std::move(make));
  }

  template <class Handler, class Slot>
  static auto finish(Handler handler, Slot slot) {
    return boost::asio::bind_cancellation_slot(slot,
                                               [h = std::move(handler)](std::exception_ptr e, ReadResult r) mutable {
                                                 if (e) std::rethrow_exception(e);
                                                 std::move(h)(std::get<0>(r), std::get<1>(r));
                                               });
  }

  std::shared_ptr<State> s_;
};

}  // namespace kelp::engine
