/*
 * Runs a scripted HTTP/1.1 server, plain or over TLS, on a thread of its own. Each connection is a
 * coroutine that reads a request head, logs it, lets the handler fill a Reply with steps, and then
 * carries them out in order. Handlers and step callbacks run on that same thread, so one that
 * blocks holds up every connection. The test's threads share the log and the handler under a
 * mutex, and the counters as atomics. The functions at the end make ready handlers, above all one
 * that serves a Resource with ranges and validators.
 */
#include "http_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "codings.hpp"
#include "test_ca.hpp"

namespace kelp::test {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// Errors come back as values beside the result instead of being thrown, so each co_await is
// followed by its own check where the outcome matters.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// `raw` must hold a whole head with its closing blank line, as serve() cuts it: the line searches
// rely on finding each "\r\n". A request line without two spaces leaves method, target and version
// unset, and a header line without a colon is skipped.
HttpRequest parse_head(std::string raw) {
  HttpRequest r;
  std::string_view s = raw;
  auto line_end = s.find("\r\n");
  std::string_view line = s.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The first and the last space bound the target, so "GET /a b HTTP/1.1" keeps "/a b" as its
  // target.
  if (sp1 != line.npos && sp2 != line.npos && sp2 > sp1) {
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
  }
  s.remove_prefix(line_end + 2);
  while (!s.empty()) {
    auto end = s.find("\r\n");
    std::string_view h = s.substr(0, end);
    s.remove_prefix(end + 2);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == h.npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  // The views above point into `raw`, so it is moved only once parsing is over.
  r.raw = std::move(raw);
  return r;
}

// The status of the first status line a reply sends; 0 when it sends none.
int status_of(const Reply& reply) {
  for (const auto& step : reply.steps()) {
    const auto* s = std::get_if<Reply::Send>(&step);
    // Steps of other kinds are passed over, so a head sent in split or cut form, or from a Then
    // step, is not seen here.
    if (s == nullptr) continue;
    std::string_view text = s->bytes;
    if (text.size() < 12 || text.substr(0, 5) != "HTTP/") return 0;
    int status = 0;
    auto sp = text.find(' ');
    // The three characters after the first space are the status: in "HTTP/1.1 206 ..." the space
    // is at 8 and the digits at 9 to 11. from_chars must use up all three, or the result is 0.
    if (sp == text.npos || sp + 4 > text.size()) return 0;
    auto [p, ec] = std::from_chars(text.data() + sp + 1, text.data() + sp + 4, status);
    return ec == std::errc{} && p == text.data() + sp + 4 ? status : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply& Reply::send(std::string bytes) {
  steps_.emplace_back(Send{std::move(bytes)});
  return *this;
}

Reply& Reply::head(int status, const Headers& headers) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [n, v] : headers) text += fmt::format("{}: {}\r\n", n, v);
  text += "\r\n";
  return send(std::move(text));
}

Reply& Reply::respond(int status, const Headers& headers, std::string_view body) {
  Headers all = headers;
  // A length or transfer coding given by the caller stands as it is, even when it disagrees with
  // the body; Content-Length is added only when neither is there.
  bool framed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return iequals(h.first, "content-length") || iequals(h.first, "transfer-encoding");
  });
  if (!framed) all.emplace_back("Content-Length", std::to_string(body.size()));
  head(status, all);
  if (!body.empty()) send(std::string(body));
  return *this;
}

Reply& Reply::pause(std::chrono::milliseconds duration) {
  steps_.emplace_back(Pause{duration});
  return *this;
}
Reply& Reply::throttle(std::size_t bytes_per_second) {
  steps_.emplace_back(Throttle{bytes_per_second});
  return *this;
}
Reply& Reply::stall() {
  steps_.emplace_back(Stall{});
  return *this;
}
Reply& Reply::close() {
  steps_.emplace_back(Close{});
  return *this;
}
Reply& Reply::reset() {
  steps_.emplace_back(Reset{});
  return *this;
}
Reply& Reply::send_split(std::string bytes, std::size_t piece) {
  // A piece of 0 would keep write_split from ever advancing, so it is raised to 1.
  steps_.emplace_back(SendSplit{std::move(bytes), std::max<std::size_t>(piece, 1)});
  return *this;
}
Reply& Reply::send_cut(std::string bytes, std::size_t cut) {
  steps_.emplace_back(SendCut{std::move(bytes), cut});
  return *this;
}
// `next` is kept and called only when the reply's steps reach this point; the steps it adds run
// before those that follow.
Reply& Reply::then(std::function<void(Reply&)> next) {
  steps_.emplace_back(Then{std::move(next)});
  return *this;
}
// `ready` is called again and again on the server's thread, about once a millisecond, until it is
// true or `bound` has passed. The reply goes on in both cases.
Reply& Reply::wait_until(std::function<bool()> ready, std::chrono::milliseconds bound) {
  steps_.emplace_back(WaitUntil{std::move(ready), bound});
  return *this;
}
Reply& Reply::renegotiate() {
  steps_.emplace_back(Renegotiate{});
  return *this;
}

namespace {

// The TCP socket under the server's TLS stream. While `capture` is set, what
// the TLS layer writes lands there instead of on the wire, so that a step can
// put the records on the wire its own way.
struct Tap {
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit Tap(tcp::socket s) : socket(std::move(s)) {}

  executor_type get_executor() { return socket.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // async_initiate lets the tap take any completion token, as the socket does, so the TLS stream
    // can compose its own operations over it.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (capture == nullptr) {
            socket.async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer one(*it);
            capture->append(static_cast<const char*>(one.data()), one.size());
            n += one.size();
          }
          auto ex = asio::get_associated_executor(handler, socket.get_executor());
          // An asynchronous operation must not call its handler from inside the call that starts
          // it, so the captured write reports its success through a post to the handler's own
          // executor.
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }

  tcp::socket socket;
  // Not owned: it points at a string in the frame of on_wire, which sets it before a write and
  // clears it after.
  std::string* capture = nullptr;
};

using TlsServerStream = ssl::stream<Tap>;

}  // namespace

struct TestServer::Impl {
  Impl(Handler h, Options o) : options(std::move(o)), handler(std::move(h)) {
    auto address = asio::ip::make_address(options.address);
    // Port 0 lets the system pick a free one, which is read back below. The socket listens before
    // the constructor returns, so a client may connect at once.
    tcp::endpoint ep(address, 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // A version limit of 0 leaves the library's own setting alone.
    if (options.tls != nullptr) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.expired_certificate ? options.tls->expired_cert().string()
                                                                  : options.tls->server_cert().string());
      if (options.tls_min_version != 0) SSL_CTX_set_min_proto_version(tls->native_handle(), options.tls_min_version);
      if (options.tls_max_version != 0) {
        SSL_CTX_set_max_proto_version(tls->native_handle(), options.tls_max_version);
        // Old versions are only there to be refused; let the server offer them.
        if (options.tls_max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(tls->native_handle(), 0);
      }
      tls->use_private_key_file(options.tls->server_key().string(), ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(tls->native_handle(), &Impl::select_alpn, this);
    }
    // Spawned before the thread starts, so that run() finds work and does not return at once; the
    // pending accept then keeps it going.
    asio::co_spawn(ctx, accept_loop(), asio::detached);
    thread = std::thread([this] { ctx.run(); });
  }

  ~Impl() {
    // stop() does not wait for connections to finish: a handler in progress returns, and the
    // coroutines still suspended are destroyed with the io_context.
    ctx.stop();
    thread.join();
  }

  // Records what the client offers and picks http/1.1 when it is among them.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    {
      std::lock_guard lock(self->mutex);
      // The list is kept as it comes in the handshake, each name after a byte with its length.
      self->alpn.assign(reinterpret_cast<const char*>(in), inlen);
    }
    // Static because the chosen pointer can point into this array and is read after the callback
    // has returned. The leading 8 is the length of "http/1.1".
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      // The handshake goes on without a protocol chosen rather than failing.
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // Returns a copy, so the handler runs without the lock: it may call the server's own members,
  // and set_handler may replace it meanwhile without touching a call in progress.
  Handler current_handler() {
    std::lock_guard lock(mutex);
    return handler;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      // Ids start at 1 and follow the order of acceptance.
      std::size_t id = ++accepted;
      asio::co_spawn(ctx, connection(std::move(socket), id), asio::detached);
    }
  }

  // Counts a connection for as long as its coroutine frame lives, whichever way it ends, including
  // those that hang up, stay silent or fail the handshake.
  struct ActiveGuard {
    Impl* impl;
    bool over_limit;
    explicit ActiveGuard(Impl* i) : impl(i) {
      std::size_t now = ++impl->active;
      std::size_t seen = impl->peak.load();
      // A failed exchange reloads `seen`, so the loop ends once the peak is at least `now`,
      // whoever raised it.
      while (now > seen && !impl->peak.compare_exchange_weak(seen, now)) {
      }
      // A limit of 0 means none. With a limit of 2, the third connection open at the same time
      // sees now = 3 and is over; it still counts, and gets a 503 to its first request.
      over_limit = impl->options.max_connections != 0 && now > impl->options.max_connections;
    }
    ~ActiveGuard() { --impl->active; }
  };

  asio::awaitable<void> connection(tcp::socket socket, std::size_t id) {
    ActiveGuard guard(this);
    if (options.hang_up) {
      // FIN at once; reading on keeps unread bytes from turning it into a reset.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await drain(socket);
      co_return;
    }
    if (options.silent) {
      co_await drain(socket);
      co_return;
    }
    if (tls) {
      TlsServerStream stream(Tap(std::move(socket)), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUse);
      if (ec) co_return;
      // serve() gets the stream for the HTTP bytes and the TCP socket beneath it for steps that
      // act below TLS. Without TLS both are the same socket.
      co_await serve(stream, stream.next_layer().socket, id, guard.over_limit, &stream);
    } else {
      co_await serve(socket, socket, id, guard.over_limit, nullptr);
    }
  }

  // Reads and discards until the client closes or the read fails, which may be never: only then
  // does the connection's coroutine end.
  template <class S>
  static asio::awaitable<void> drain(S& stream) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
    }
  }

  // Writes all of `bytes`, at once when `rate` is 0. At 1000 bytes a second a slice is 50 bytes,
  // followed by a 50 ms wait; the last slice has no wait after it. False means that the client is
  // gone.
  template <class S>
  asio::awaitable<bool> write_paced(S& stream, std::string_view bytes, std::size_t rate) {
    asio::steady_timer timer(ctx);
    while (!bytes.empty()) {
      // Twenty slices a second keep the pace smooth without many tiny writes.
      std::size_t slice = rate == 0 ? bytes.size() : std::max<std::size_t>(1, rate / 20);
      slice = std::min(slice, bytes.size());
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), slice), kUse);
      if (ec) co_return false;
      bytes.remove_prefix(slice);
      if (rate != 0 && !bytes.empty()) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(kUse);
      }
    }
    co_return true;
  }

  // What `bytes` look like on the wire: the TLS records that carry them, or
  // the bytes themselves.
  template <class S>
  static asio::awaitable<std::optional<std::string>> on_wire(S& stream, TlsServerStream* secure,
                                                             const std::string& bytes) {
    if (secure == nullptr) co_return bytes;
    // While the capture is set, async_write completes once the encrypted records are in `wire`,
    // with nothing sent. The records have used up their sequence numbers, so the caller must put
    // them on the wire before anything else is written through the stream.
    std::string wire;
    secure->next_layer().capture = &wire;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUse);
    secure->next_layer().capture = nullptr;
    if (ec) co_return std::nullopt;
    co_return wire;
  }

  asio::awaitable<bool> write_split(tcp::socket& raw, std::string_view wire, std::size_t piece) {
    // Without this the kernel could join small pieces into one segment; the short wait after each
    // write gives the client a chance to read the pieces apart.
    raw.set_option(tcp::no_delay(true));
    asio::steady_timer timer(ctx);
    while (!wire.empty()) {
      std::size_t n = std::min(piece, wire.size());
      auto [ec, written] = co_await asio::async_write(raw, asio::buffer(wire.data(), n), kUse);
      if (ec) co_return false;
      wire.remove_prefix(n);
      timer.expires_after(std::chrono::microseconds(300));
      co_await timer.async_wait(kUse);
    }
    co_return true;
  }

  // Asks for a renegotiation and records how the client answered.
  asio::awaitable<void> renegotiate(TlsServerStream& secure) {
    using namespace asio::experimental::awaitable_operators;
    std::string outcome;
    // This only marks the session for renegotiation; the handshake call below sends the request.
    // TLS 1.3 has no renegotiation, so there the call is refused.
    if (SSL_renegotiate(secure.native_handle()) != 1) {
      outcome = "SSL_renegotiate refused";
    } else {
      auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, kUse);
      char byte;
      if (!ec) {
        // The client's answer is noticed only while reading, so one read is raced against a 2 s
        // timer. If the read ends first, its error, if any, is the outcome; if the timer wins, the
        // pending flag decides.
        asio::steady_timer timer(ctx, std::chrono::seconds(2));
        auto r = co_await (secure.async_read_some(asio::buffer(&byte, 1), kUse) || timer.async_wait(kUse));
        if (r.index() == 0) ec = std::get<0>(std::get<0>(r));
      }
      if (ec) {
        outcome = ec.message();
      } else {
        outcome = SSL_renegotiate_pending(secure.native_handle()) == 1 ? "no answer" : "renegotiated";
      }
    }
    // Taken after the last co_await, so the lock is never held while the coroutine is suspended.
    std::lock_guard lock(mutex);
    renegotiations.push_back(std::move(outcome));
  }

  // Runs the steps of one reply in order; false once a step ended the
  // connection.
  template <class S>
  asio::awaitable<bool> run_steps(S& stream, tcp::socket& raw, TlsServerStream* secure,
                                  const std::vector<Reply::Step>& steps, std::size_t& rate) {
    for (const auto& step : steps) {
      if (auto* s = std::get_if<Reply::Send>(&step)) {
        if (!co_await write_paced(stream, s->bytes, rate)) co_return false;
      } else if (auto* p = std::get_if<Reply::Pause>(&step)) {
        asio::steady_timer timer(ctx, p->duration);
        co_await timer.async_wait(kUse);
      } else if (auto* t = std::get_if<Reply::Throttle>(&step)) {
        rate = t->bytes_per_second;
      } else if (std::holds_alternative<Reply::Stall>(step)) {
        // Nothing more is sent, but the connection stays up until the client gives up, so steps
        // after a stall never run.
        co_await drain(stream);
        co_return false;
      } else if (std::holds_alternative<Reply::Close>(step)) {
        boost::system::error_code ignored;
        // The shutdown is made on the TCP socket, so a TLS client sees the stream end without a
        // close_notify.
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        // Reading on until the client closes keeps the kernel from turning
        // the close into a reset because of unread bytes.
        co_await drain(stream);
        co_return false;
      } else if (auto* split = std::get_if<Reply::SendSplit>(&step)) {
        auto wire = co_await on_wire(stream, secure, split->bytes);
        if (!wire || !co_await write_split(raw, *wire, split->piece)) co_return false;
      } else if (auto* cut = std::get_if<Reply::SendCut>(&step)) {
        auto wire = co_await on_wire(stream, secure, cut->bytes);
        if (!wire) co_return false;
        // The cut counts bytes on the wire: under TLS it takes the tail of the last record, which
        // the client then cannot decrypt. A wire of 100 bytes with a cut of 30 sends 70; a cut
        // longer than the wire sends nothing.
        wire->resize(wire->size() - std::min(cut->cut, wire->size()));
        auto [ec, n] = co_await asio::async_write(raw, asio::buffer(*wire), kUse);
        boost::system::error_code ignored;
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        if (!ec) co_await drain(raw);
        co_return false;
      } else if (std::holds_alternative<Reply::Renegotiate>(step)) {
        // On a plain connection there is nothing to renegotiate and the step only closes.
        if (secure != nullptr) co_await renegotiate(*secure);
        boost::system::error_code ignored;
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain(raw);
        co_return false;
      } else if (auto* then = std::get_if<Reply::Then>(&step)) {
        // `more` lives in this frame until the nested run is over, since that run refers to its
        // steps. A nested step that ends the connection ends the outer reply too.
        Reply more;
        then->next(more);
        if (!co_await run_steps(stream, raw, secure, more.steps(), rate)) co_return false;
      } else if (auto* wait = std::get_if<Reply::WaitUntil>(&step)) {
        asio::steady_timer timer(ctx);
        const auto give_up = std::chrono::steady_clock::now() + wait->bound;
        while (!wait->ready() && std::chrono::steady_clock::now() < give_up) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(kUse);
        }
      } else if (std::holds_alternative<Reply::Reset>(step)) {
        boost::system::error_code ignored;
        // A linger time of 0 makes close() drop unsent data and send a reset instead of a normal
        // end.
        raw.set_option(asio::socket_base::linger(true, 0), ignored);
        raw.close(ignored);
        co_return false;
      }
    }
    co_return true;
  }

  template <class S>
  asio::awaitable<void> serve(S& stream, tcp::socket& raw, std::size_t id, bool over_limit, TlsServerStream* secure) {
    // Outlives each request: bytes read past one head stay here and begin the next, so pipelined
    // requests are answered one after the other.
    std::string buf;
    std::size_t rate = 0;
    for (std::size_t index = 0;; ++index) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so a head that never ends closes the connection without a
        // reply soon after 1 MiB.
        if (buf.size() > kMaxHead) co_return;
        char chunk[4096];
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kUse);
        if (ec) co_return;
        buf.append(chunk, n);
      }
      HttpRequest request = parse_head(buf.substr(0, end + 4));
      buf.erase(0, end + 4);
      request.connection = id;
      request.index = index;
      request.received = std::chrono::steady_clock::now();
      // This connection is in the count, so the value is at least 1.
      request.open_connections = active.load();
      std::size_t entry;
      {
        std::lock_guard lock(mutex);
        // The place is remembered by index: entries are never removed, but the vector may move
        // them as it grows.
        entry = log.size();
        log.push_back(request);
      }
      Reply reply;
      if (over_limit) {
        reply.respond(503, {{"Connection", "close"}}, "too many connections").close();
      } else if (Handler h = current_handler()) {
        h(request, reply);
      } else {
        reply.respond(404);
      }
      if (int status = status_of(reply); status != 0) {
        std::lock_guard lock(mutex);
        // Written before any step runs, so a client that has seen the reply finds its status in
        // the log.
        log[entry].status = status;
      }
      if (!co_await run_steps(stream, raw, secure, reply.steps(), rate)) co_return;
    }
  }

  // Declared before the io_context: connection frames still pending when it
  // is destroyed touch these on their way out.
  Options options;
  mutable std::mutex mutex;
  Handler handler;                          // guarded by mutex
  std::vector<HttpRequest> log;             // guarded by mutex
  std::string alpn;                         // guarded by mutex
  std::vector<std::string> renegotiations;  // guarded by mutex
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> peak{0};
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;
};

TestServer::TestServer(Handler handler) : TestServer(std::move(handler), Options{}) {}
TestServer::TestServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url(std::string_view path) const {
  const std::string& a = impl_->options.address;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port's: "::1"
  // becomes "[::1]".
  return url_with_host(a.find(':') != std::string::npos ? "[" + a + "]" : a, path);
}

std::string TestServer::url_with_host(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, impl_->port, path);
}

// Takes effect from the next request on, also on connections that are already open.
void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::size_t TestServer::connections() const { return impl_->accepted.load(); }
std::size_t TestServer::peak_connections() const { return impl_->peak.load(); }
std::size_t TestServer::open_connections() const { return impl_->active.load(); }
std::string TestServer::alpn_offered() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alpn;
}

std::vector<std::string> TestServer::renegotiations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->renegotiations;
}

std::vector<HttpRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

Resource::Resource(std::string data, std::string etag, std::string last_modified)
    : data_(std::make_shared<const std::string>(std::move(data))),
      etag_(std::move(etag)),
      last_modified_(std::move(last_modified)) {}

void Resource::set_etag(std::string etag) {
  std::lock_guard lock(mutex_);
  etag_ = std::move(etag);
}
void Resource::set_data(std::string data) {
  std::lock_guard lock(mutex_);
  // A new string replaces the pointer and the old one is left unchanged, so a reply being built
  // from it keeps its bytes.
  data_ = std::make_shared<const std::string>(std::move(data));
}
std::shared_ptr<const std::string> Resource::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}
std::string Resource::etag() const {
  std::lock_guard lock(mutex_);
  return etag_;
}
std::string Resource::last_modified() const {
  std::lock_guard lock(mutex_);
  return last_modified_;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: an empty string, a sign, trailing characters or a number over
  // 64 bits gives nullopt.
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size` bytes, as the
// inclusive [first, last]; nullopt when it is malformed or cannot be served.
struct ByteSpan {
  std::uint64_t first, last;
};
std::optional<ByteSpan> parse_range(std::string_view value, std::uint64_t size, bool& malformed) {
  // Stays true until the syntax has been accepted, so that a nullopt tells two cases apart:
  // malformed, which the caller answers with the whole body, and well formed but outside the data,
  // which gets a 416.
  malformed = true;
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  // Several ranges in one header count as malformed here.
  if (value.find(',') != value.npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == value.npos) return std::nullopt;
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n) return std::nullopt;
    malformed = false;
    if (*n == 0 || size == 0) return std::nullopt;
    // A suffix longer than the data takes all of it. Over 100 bytes, "bytes=-30" gives 70 to 99
    // and "bytes=-500" gives 0 to 99.
    std::uint64_t take = std::min(*n, size);
    return ByteSpan{size - take, size - 1};
  }
  auto first = parse_u64(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parse_u64(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the data is drawn in: over 100 bytes, "bytes=90-200" gives 90 to 99, while
    // "bytes=100-" has no byte to serve and fails below.
    last = std::min(*l, last);
  }
  malformed = false;
  if (*first >= size) return std::nullopt;
  return ByteSpan{*first, last};
}

}  // namespace

void serve_resource(const HttpRequest& request, Reply& reply, const Resource& resource, const ServeOptions& options) {
  // One snapshot serves the whole call, so sizes, offsets and bytes agree even if set_data runs
  // meanwhile.
  auto data = resource.data();
  std::string etag = resource.etag();
  std::string modified = resource.last_modified();
  Headers headers;
  if (options.etag) headers.emplace_back("ETag", etag);
  if (options.last_modified) headers.emplace_back("Last-Modified", modified);
  if (options.throttle != 0) reply.throttle(options.throttle);

  // A body coded as a whole goes out as a 200 whatever range was asked for.
  if (!options.coded_whole.empty()) {
    std::string body = *data;
    std::string_view list = options.coded_whole;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      while (coding.starts_with(' ')) coding.remove_prefix(1);
      // Codings are applied from left to right, each over the result of the one before: "gzip, br"
      // compresses with gzip and then codes that with brotli. This is the order in which
      // Content-Encoding lists them.
      body = coded(coding, body);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    headers.emplace_back("Content-Encoding", options.coded_whole);
    reply.respond(200, headers, body);
    return;
  }
  // Only the label is added; the bytes stay as they are.
  if (!options.coding_label.empty()) headers.emplace_back("Content-Encoding", options.coding_label);
  auto range = request.header("Range");
  bool use_range = options.ranges && range.has_value();
  if (use_range) {
    if (auto if_range = request.header("If-Range")) {
      // The range holds only if If-Range equals, character for character, a validator that this
      // reply also sends; otherwise the client gets the whole body with a 200.
      use_range = (options.etag && *if_range == etag) || (options.last_modified && *if_range == modified);
    }
  }
  if (options.ranges) headers.emplace_back("Accept-Ranges", "bytes");
  if (!use_range) {
    reply.respond(200, headers, *data);
    return;
  }
  bool malformed = false;
  auto span = parse_range(*range, data->size(), malformed);
  if (!span) {
    if (malformed) {
      reply.respond(200, headers, *data);
    } else {
      headers.emplace_back("Content-Range", fmt::format("bytes */{}", data->size()));
      reply.respond(416, headers);
    }
    return;
  }
  // Moves both ends in the header by one while the body stays the range asked for: 10 to 19 is
  // announced as 11 to 20.
  std::uint64_t shift = options.wrong_content_range ? 1 : 0;
  headers.emplace_back("Content-Range",
                       fmt::format("bytes {}-{}/{}", span->first + shift, span->last + shift, data->size()));
  std::string_view body = std::string_view(*data).substr(span->first, span->last - span->first + 1);
  // The head announces the full range, and the reset comes after fewer bytes: for a range of 100
  // and a limit of 40, the client is promised 100 and sent 40. A limit at or above the range's
  // length leaves the reply whole.
  if (options.reset_after && *options.reset_after < body.size()) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    reply.head(206, headers);
    if (*options.reset_after > 0) reply.send(std::string(body.substr(0, *options.reset_after)));
    reply.reset();
    return;
  }
  if (!options.coded_ranges.empty() && span->first != 0) {
    headers.emplace_back("Content-Encoding", options.coded_ranges);
    std::string coded(body);
    // Flipping every bit stands in for a coding: the length is unchanged, but no byte equals the
    // original. Ranges that start at 0 are served plain.
    for (char& c : coded) c = static_cast<char>(~c);
    reply.respond(206, headers, coded);
    return;
  }
  reply.respond(206, headers, body);
}

Handler serve(std::shared_ptr<Resource> resource, ServeOptions options) {
  // The handler shares ownership of the resource, so the test can change it between requests; the
  // options are copied and stay fixed.
  return [resource = std::move(resource), options](const HttpRequest& request, Reply& reply) {
    serve_resource(request, reply, *resource, options);
  };
}

Handler redirect(std::string location, int status) {
  return [location = std::move(location), status](const HttpRequest&, Reply& reply) {
    reply.respond(status, {{"Location", location}});
  };
}

Handler status_reply(int status, std::optional<std::string> retry_after) {
  return [status, retry_after = std::move(retry_after)](const HttpRequest&, Reply& reply) {
    Headers headers;
    if (retry_after) headers.emplace_back("Retry-After", *retry_after);
    reply.respond(status, headers);
  };
}

}  // namespace kelp::test
