/*
 * Serves HTTP requests one after another on a single connection until an error, a closing answer
 * or a take-back ends it. serve_connection reads a head, gives handle_request a callback that
 * reads the body on demand, writes the serialised answer, then loops or lingers. ConnectionSlot
 * runs alongside: its state goes from waiting to unproven to proven and back to waiting, and while
 * it is waiting or unproven, take_back can claim the connection from outside. Taken back is final,
 * so each later step that finds it gives up.
 */
#include "bridge/connection.hpp"

#include <time.h>

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/text/ascii.hpp"

namespace kelp::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After an answer that closes the connection, what the client still sends is
// read and dropped for a moment before the close: closing with unread bytes
// would reset the connection, and the client could lose the answer itself.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1 << 20;

bool expects_continue(const RequestHead& head) {
  // An HTTP/1.0 client knows no interim answers and could take the 100 for the final one.
  if (head.version() < 11) return false;
  auto it = head.find(http::field::expect);
  if (it == head.end()) return false;
  return base::ascii_iequals(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

// The deadline is set once and covers the whole write, however many pieces it takes. Running into
// it returns false like any other error.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, const std::string& bytes) {
  stream.expires_after(kBodyReadTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// The answer is out, so the drain holds nothing a newer connection could
// not take: the place gives way as an idle one does, or a process holding
// answered connections open would lock the bridge out.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream, ConnectionSlot* slot) {
  beast::error_code ec;
  // Only the sending side is shut, so the client sees the end of the answer while its own bytes
  // can still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && (slot == nullptr || slot->start_waiting())) {
    // Set once, not per read, so a client that trickles bytes cannot stretch the drain;
    // kLingerBytes bounds one that sends fast.
    stream.expires_after(kLingerTime);
    std::array<char, 16384> scratch{};
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  stream.close();
}

// The parser's own answer to a head it cannot read.
std::optional<std::uint16_t> parse_error_status(const beast::error_code& ec) {
  // bad_target serves only to name the HTTP error category. Errors from elsewhere, such as a
  // timeout or a reset, get no answer.
  if (ec.category() != beast::http::make_error_code(http::error::bad_target).category()) return std::nullopt;
  // The client ended the stream, between requests or in the middle of a message, so there is no
  // request to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

// Closes in every case: after an unreadable head there is no telling where the next request would
// begin.
asio::awaitable<void> refuse_head(beast::tcp_stream& stream, std::uint16_t status, ConnectionSlot* slot) {
  Response res{static_cast<http::status>(status), 11};
  if (co_await write_all(stream, serialize_response(res, false, true, std::chrono::system_clock::now()))) {
    co_await linger_and_close(stream, slot);
  }
}

}  // namespace

// Day and month names come from fixed tables, so the locale has no influence. The epoch gives
// tm_wday 4, tm_mon 0 and tm_year 70, hence "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// Adds content-length, connection and date itself; a response that already carries one of them
// would send it twice.
std::string serialize_response(const Response& res, bool head_request, bool close,
                               std::chrono::system_clock::time_point now) {
  const unsigned code = res.result_int();
  const bool no_content = code == 204 || code == 304 || code / 100 == 1;
  const auto reason = http::obsolete_reason(res.result());
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, std::string_view(reason.data(), reason.size()));
  for (const auto& field : res) {
    out += base::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  // Written for a HEAD request too, where it states the size of the body that is left out below.
  if (!no_content) out += fmt::format("content-length: {}\r\n", res.body().size());
  if (close) out += "connection: close\r\n";
  out += "date: ";
  out += http_date(now);
  out += "\r\n\r\n";
  if (!no_content && !head_request) out += res.body();
  return out;
}

ConnectionSlot::ConnectionSlot(asio::any_io_executor strand)
    : strand_(std::move(strand)), since_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

// The pointer is stored before the state is read. A take-back that came earlier shows in the
// state; a later one posts its close to the strand and finds the pointer there.
bool ConnectionSlot::attach(tcp::socket& socket) {
  socket_ = &socket;
  return state_.load() != kTakenBack;
}

void ConnectionSlot::detach() { socket_ = nullptr; }

// The time is stored before the state, so yields_since, which reads them the other way round,
// cannot pair a new kWaiting with the previous request's time. False means taken back.
bool ConnectionSlot::start_waiting() {
  since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  int state = state_.load();
  while (state != kTakenBack && !state_.compare_exchange_weak(state, kWaiting)) {
  }
  return state != kTakenBack;
}

// Succeeds only from kWaiting. The first request skips start_waiting, so a fresh slot has to be
// waiting already.
bool ConnectionSlot::head_arrived() {
  since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  int waiting = kWaiting;
  return state_.compare_exchange_strong(waiting, kUnproven);
}

// A failed exchange writes the actual state into unproven, which makes a repeated call on a proven
// slot return true as well.
bool ConnectionSlot::proven() {
  int unproven = kUnproven;
  return state_.compare_exchange_strong(unproven, kProven) || unproven == kProven;
}

// Only a snapshot: the state may change right after, which is why take_back checks it again.
std::optional<std::chrono::steady_clock::time_point> ConnectionSlot::yields_since() const {
  const int state = state_.load();
  if (state != kWaiting && state != kUnproven) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load()));
}

// True for one caller at most. The state changes at once, but the socket closes later, on the
// strand.
bool ConnectionSlot::take_back() {
  int state = state_.load();
  do {
    if (state != kWaiting && state != kUnproven) return false;
  } while (!state_.compare_exchange_weak(state, kTakenBack));
  // The socket belongs to the strand; a take-back before attach is seen
  // there. Closed rather than cancelled: whatever the connection would read
  // or write next fails too.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->socket_ == nullptr) return;
    boost::system::error_code ec;
    self->socket_->close(ec);
  });
  return true;
}

asio::awaitable<void> serve_connection(tcp::socket socket, BridgeState state, std::shared_ptr<ConnectionSlot> slot) {
  beast::tcp_stream stream(std::move(socket));
  // Declared after stream and so destroyed before it: the slot forgets the socket on every way out
  // while the socket still exists.
  struct Detach {
    ConnectionSlot* slot;
    ~Detach() {
      if (slot != nullptr) slot->detach();
    }
  } detach{slot.get()};
  if (slot && !slot->attach(stream.socket())) co_return;
  // Outlives the loop rounds because a read may fetch bytes beyond the current request, and those
  // begin the next one.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (slot && !first && !slot->start_waiting()) co_return;
    http::request_parser<http::string_body> parser;
    // The size of a body is the handler's decision (413), made after the head.
    parser.body_limit(boost::none);
    // Starts before the first byte, so it also limits how long a kept-alive connection may sit
    // idle.
    stream.expires_after(kHeaderReadTimeout);
    beast::error_code ec;
    try {
      std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
    } catch (const std::length_error&) {
      // Beast throws for a single header field of 64 KiB or more.
      ec = http::error::header_limit;
    }
    // Taken back for a newer connection: whatever came is dropped unanswered.
    if (slot && !slot->head_arrived()) co_return;
    if (ec) {
      if (auto status = parse_error_status(ec)) co_await refuse_head(stream, *status, slot.get());
      co_return;
    }

    const RequestHead& head = parser.get().base();
    bool body_stalled = false;
    // Captures locals of this round by reference, so it may run only while handle_request does.
    // nullopt stands for a body over the limit as well as a failed read; body_stalled singles out
    // the timeout.
    BodyReader read_body = [&](std::size_t limit) -> asio::awaitable<std::optional<std::string>> {
      // With a limit of 1000, a declared length of 1001 is turned down before any 100 Continue
      // invites the client to send it.
      if (auto length = parser.content_length(); length && *length > limit) co_return std::nullopt;
      if (parser.is_done()) co_return std::string();
      // A chunked body is bounded as it is decoded.
      parser.body_limit(limit);
      stream.expires_after(kBodyReadTimeout);
      if (expects_continue(head)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (wec) {
          body_stalled = wec == beast::error::timeout;
          co_return std::nullopt;
        }
      }
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (rec) {
        body_stalled = rec == beast::error::timeout;
        co_return std::nullopt;
      }
      co_return std::move(parser.get().body());
    };

    const ProofSeen proven = [&slot] { return !slot || slot->proven(); };
    Response res = co_await handle_request(head, read_body, state, unix_millis_now, proven);
    if (body_stalled) co_return;  // the stream closed itself at the deadline

    // A body left unread, such as one over the limit, would be parsed as the next request's head,
    // so the connection cannot be reused.
    const bool close = !parser.keep_alive() || !parser.is_done();
    const bool head_request = head.method() == http::verb::head;
    if (!co_await write_all(stream, serialize_response(res, head_request, close, std::chrono::system_clock::now()))) {
      co_return;
    }
    if (close) {
      co_await linger_and_close(stream, slot.get());
      co_return;
    }
  }
}

}  // namespace kelp::bridge
