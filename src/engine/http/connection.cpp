#include "engine/http/connection.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "engine/http/idle_state.hpp"

namespace kelp::engine {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Short, fixed descriptions for the failures a user meets most; everything else
// keeps the library's message.
std::string describe(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "connection closed before message completed";
  }
  return ec.message();
}

// Beast's fields throw for a name or value of 64 KiB or more; a server must not
// be able to raise an exception inside the runtime, so such a field fails the
// head as too large instead.
class ResponseParser : public http::response_parser<http::buffer_body> {
  void on_field_impl(http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                     error_code& ec) override {
    constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

struct Connection::State {
  using Parser = ResponseParser;

  State(Endpoint e, asio::ip::tcp::endpoint r, Stream s) : endpoint(std::move(e)), remote(r), stream(std::move(s)) {
    buffer.reserve(kHeadBuffer);
    error_code ec;
    local = stream.socket().local_endpoint(ec).address();
  }

  Endpoint endpoint;
  asio::ip::tcp::endpoint remote;
  asio::ip::address local;
  Stream stream;
  boost::beast::flat_buffer buffer;
  // The parser of the response in progress; empty before the first request.
  std::optional<Parser> parser;
  // An error met after some body bytes, reported by the next read.
  std::optional<error_code> pending;
  // The body bytes still to come when the body has a known length: such a
  // body is read from the stream straight into the caller's buffer, past the
  // parser, which would copy every byte once more through `buffer`.
  std::optional<std::uint64_t> direct_left;
  std::uint32_t answered = 0;
  std::uint32_t receive_buffer = 0;
  bool dead = false;

  void new_parser() {
    direct_left.reset();
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
  }

  bool body_complete() const {
    if (!parser) return true;
    if (direct_left) return *direct_left == 0;
    return parser->is_done();
  }

  // The body is complete: the connection lives on only when the server allows
  // it and sent nothing beyond the message.
  void finish_body() {
    if (!parser->keep_alive() || buffer.size() != 0) dead = true;
  }

  // Every failure leaves the connection dead. A cancellation is no failure
  // of the connection's: it throws, as every other wait of the task does.
  EngineError fail(const error_code& ec) {
    dead = true;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    return EngineError::http(describe(ec));
  }

  asio::awaitable<Result<Response, EngineError>> exchange(std::string_view request) {
    if (dead) co_return EngineError::http("connection closed");
    // A body left unread makes the next bytes on the wire unknowable.
    if (!body_complete()) {
      dead = true;
      co_return EngineError::http("connection closed");
    }
    // A body read through the parser, or a large head, left a large buffer:
    // the next head needs only a small one, and the body, if it needs more,
    // reserves it again.
    if (buffer.capacity() > kHeadBuffer) {
      buffer.shrink_to_fit();
      buffer.reserve(kHeadBuffer);
    }
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kUse);
    (void)written;
    if (wec) co_return fail(wec);
    for (;;) {
      new_parser();
      auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kUse);
      (void)n;
      if (ec) co_return fail(ec);
      unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      ++answered;
      Response response;
      response.status = static_cast<std::uint16_t>(status);
      response.headers = parser->get().base();
      if (status == 101) {
        dead = true;  // we never ask to switch protocols
      } else if (parser->is_done()) {
        finish_body();
      } else if (!parser->chunked() && parser->content_length_remaining()) {
        direct_left = *parser->content_length_remaining();
      } else {
        buffer.reserve(kReadBuffer);
      }
      co_return response;
    }
  }

  asio::awaitable<Result<std::size_t, EngineError>> read_body(std::span<std::uint8_t> out) {
    if (!parser) co_return EngineError::http("no response to read");
    if (pending) co_return fail(*std::exchange(pending, std::nullopt));
    if (body_complete()) co_return std::size_t{0};
    if (dead) co_return EngineError::http("connection closed");
    if (direct_left) co_return co_await read_direct(out);
    for (;;) {
      auto& body = parser->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, kUse);
      (void)n;
      std::size_t got = out.size() - parser->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      // A TLS server that ends a close-delimited body without close_notify.
      if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
        error_code eof_ec;
        parser->put_eof(eof_ec);
        ec = eof_ec;
      }
      if (ec) {
        if (got == 0) co_return fail(ec);
        pending = ec;
        co_return got;
      }
      if (parser->is_done()) finish_body();
      if (got > 0) co_return got;
      if (parser->is_done()) co_return std::size_t{0};
    }
  }

  // A body of known length: first what came in with the head, then straight
  // from the stream, never past the body's end.
  asio::awaitable<Result<std::size_t, EngineError>> read_direct(std::span<std::uint8_t> out) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *direct_left));
    std::size_t got = 0;
    if (buffer.size() != 0) {
      got = asio::buffer_copy(asio::buffer(out.data(), want), buffer.data());
      buffer.consume(got);
    } else {
      auto [ec, n] = co_await stream.read_some(out.first(want));
      if (ec && n == 0) co_return fail(ec);
      if (ec) pending = ec;
      got = n;
    }
    *direct_left -= got;
    if (*direct_left == 0) finish_body();
    co_return got;
  }
};

Connection::Connection(Endpoint endpoint, asio::ip::tcp::endpoint remote, Stream stream)
    : s_(std::make_unique<State>(std::move(endpoint), remote, std::move(stream))) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::any_io_executor Connection::get_executor() { return s_->stream.get_executor(); }

const Endpoint& Connection::endpoint() const { return s_->endpoint; }
const asio::ip::tcp::endpoint& Connection::remote() const { return s_->remote; }
const asio::ip::address& Connection::local() const { return s_->local; }
std::uint32_t Connection::answered() const { return s_->answered; }
std::uint32_t Connection::receive_buffer() const { return s_->receive_buffer; }
void Connection::set_receive_buffer(std::uint32_t bytes) { s_->receive_buffer = bytes; }
bool Connection::dead() const { return s_->dead; }
bool Connection::body_done() const { return s_->body_complete(); }

bool Connection::usable() {
  if (s_->dead) return false;
  if (!body_done()) return false;
  switch (idle_state(s_->stream.socket())) {
    case IdleState::Quiet:
      return true;
    case IdleState::Closed:
      s_->dead = true;
      return false;
    case IdleState::Data:
      // Over TLS the waiting bytes may be a late session ticket; a close_notify
      // there is caught by the request failing, which the caller retries once.
      if (s_->stream.is_tls()) return true;
      s_->dead = true;
      return false;
  }
  return false;
}

asio::awaitable<Result<Response, EngineError>> Connection::exchange(std::string_view request) {
  State* s = s_.get();
  co_return co_await s->exchange(request);
}

asio::awaitable<Result<std::size_t, EngineError>> Connection::read_body(std::span<std::uint8_t> out) {
  State* s = s_.get();
  co_return co_await s->read_body(out);
}

}  // namespace kelp::engine
