#pragma once
// Stream: the byte stream under one HTTP/1.1 connection, plain TCP or TLS over
// TCP. The HTTP layer reads and writes it without knowing which; it satisfies
// Asio's AsyncReadStream and AsyncWriteStream.
//
// Owned by its Connection; destroying it closes the socket (a TLS stream is
// dropped without close_notify: we only ever abandon a connection after a
// failure or when its owner lets it go).

#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/http/tls_stream.hpp"

namespace kelp::engine {

class Stream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = TlsStream;
  using executor_type = boost::asio::any_io_executor;

  explicit Stream(Tcp socket) : v_(std::in_place_type<Tcp>, std::move(socket)) {}
  explicit Stream(Tls stream) : v_(std::in_place_type<Tls>, std::move(stream)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, v_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, v_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, v_);
  }

  // One read as a coroutine step: over TLS it decrypts straight into `out`
  // from what the stream holds, without a trip through the runtime while it
  // holds enough.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> out) {
    if (auto* tls = std::get_if<Tls>(&v_)) return tls->read_some(out);
    return std::get<Tcp>(v_).async_read_some(boost::asio::buffer(out.data(), out.size()),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  bool is_tls() const { return std::holds_alternative<Tls>(v_); }

  // The TCP socket at the bottom (for options and the idle probe).
  Tcp& socket() {
    if (auto* tls = std::get_if<Tls>(&v_)) return tls->next_layer();
    return std::get<Tcp>(v_);
  }

 private:
  std::variant<Tcp, Tls> v_;
};

}  // namespace kelp::engine
