#include "engine/http/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/memory/free_memory.hpp"
#include "base/memory/slice_pool.hpp"

namespace kelp::engine {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Room kept at the end of the block for one more whole record (16 KiB of
// plaintext plus the largest expansion TLS allows): a cut record is moved to
// the front before the socket is read when less than this is left.
constexpr std::size_t kRecordRoom = 16384 + 2048 + 5;

// Socket reads in a row that fill() makes without giving way to the runtime.
constexpr int kReadsInARow = 4;

// What the read BIO reads from: the part of the block not yet taken by
// OpenSSL, and whether the TCP stream has ended.
// The blocks of every stream of the process: a connection's block goes back
// for the next one instead of being unmapped and faulted in anew, until the
// process has been quiet a while. Never freed: a stream may end while the
// process exits.
base::SlicePool& block_pool() {
  static auto* pool = [] {
    auto* p = new base::SlicePool(32);
    base::trim_when_quiet(*p);
    return p;
  }();
  return *pool;
}

struct Block {
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { block_pool().put(std::move(storage)); }

  std::uint8_t* bytes() const { return storage.bytes.get(); }
  std::size_t available() const { return end - begin; }

  // Not zeroed: every byte is written by the socket before it is read.
  base::SlicePool::Slice storage = block_pool().take(TlsStream::kBlock);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;
};

// The read side of the SSL: a BIO over the block. Empty, it asks OpenSSL to
// retry, as a memory BIO does; the end of the TCP stream is told by the
// stream itself, in Asio's terms, not by OpenSSL.
int block_read(BIO* bio, char* out, int len) {
  auto* block = static_cast<Block*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(block->available(), static_cast<std::size_t>(len));
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(out, block->bytes() + block->begin, n);
  block->begin += n;
  return static_cast<int>(n);
}

long block_ctrl(BIO* bio, int cmd, long, void*) {
  auto* block = static_cast<Block*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(block->available());
    case BIO_CTRL_EOF:
      return block->eof && block->available() == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int block_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* block_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelp tls block");
    if (m == nullptr || BIO_meth_set_read(m, block_read) != 1 || BIO_meth_set_ctrl(m, block_ctrl) != 1 ||
        BIO_meth_set_create(m, block_create) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return method;
}

}  // namespace

struct TlsStream::State {
  State(Socket s, asio::ssl::context& context) : socket(std::move(s)) {
    ssl = SSL_new(context.native_handle());
    BIO* rbio = BIO_new(block_method());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
      SSL_free(ssl);
      BIO_free(rbio);
      BIO_free(wbio);
      throw std::bad_alloc();
    }
    BIO_set_data(rbio, &block);
    out_bio = wbio;
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    error_code ec;
    socket.non_blocking(true, ec);
    read_now = !ec;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { SSL_free(ssl); }

  Socket socket;
  SSL* ssl = nullptr;
  BIO* out_bio = nullptr;  // owned by ssl
  Block block;
  // Whether the socket is non-blocking for our own reads; then fill() takes
  // what has arrived without a trip through the runtime, up to
  // kReadsInARow times before it lets the others on this thread run.
  bool read_now = false;
  int reads_left = kReadsInARow;
  std::string sending;
  // An error met after bytes were returned; the next read reports it.
  error_code deferred;

  // The error of a failed SSL call, named as Asio names it.
  static error_code ssl_error(int code) {
    unsigned long reason = ERR_get_error();
    ERR_clear_error();
    switch (code) {
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SSL:
        return error_code(static_cast<int>(reason), asio::error::get_ssl_category());
      case SSL_ERROR_SYSCALL:
        if (reason == 0) return asio::ssl::error::unspecified_system_error;
        return error_code(static_cast<int>(reason), asio::error::get_ssl_category());
      default:
        return asio::ssl::error::unexpected_result;
    }
  }

  // The end of the TCP stream is clean only after the peer's close_notify.
  error_code transport_end() const {
    if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }

  // Sends what OpenSSL has queued (handshake messages, alerts, records).
  asio::awaitable<error_code> flush() {
    while (BIO_ctrl_pending(out_bio) > 0) {
      char* data = nullptr;
      long len = BIO_get_mem_data(out_bio, &data);
      sending.assign(data, static_cast<std::size_t>(len));
      (void)BIO_reset(out_bio);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(sending), kUse);
      (void)n;
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // One socket read into the block, after moving a cut record to its front
  // when the room behind it is short.
  asio::awaitable<error_code> fill() {
    if (block.eof) co_return transport_end();
    if (block.available() == 0) {
      block.begin = block.end = 0;
    } else if (kBlock - block.end < kRecordRoom) {
      std::memmove(block.bytes(), block.bytes() + block.begin, block.available());
      block.end -= block.begin;
      block.begin = 0;
    }
    const auto room = asio::buffer(block.bytes() + block.end, kBlock - block.end);
    // What has arrived already is taken at once: an asynchronous read that
    // finds data completes through the run queue all the same, most often on
    // another thread, which wakes for it and finds the block cold in its cache.
    error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (read_now && reads_left > 0) {
      --reads_left;
      n = socket.read_some(room, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, n) = co_await socket.async_read_some(room, kUse);
      reads_left = kReadsInARow;
    }
    block.end += n;
    if (ec == asio::error::eof) {
      block.eof = true;
      co_return n > 0 ? error_code{} : transport_end();
    }
    co_return ec;
  }

  // Decrypts the complete records of the block into `out` until it is full
  // or the block runs short. `more` is set when the next record needs more
  // bytes from the socket.
  std::size_t decrypt(std::span<std::uint8_t> out, error_code& ec, bool& more) {
    std::size_t got = 0;
    more = false;
    // A successful read leaves the error queue empty, so once per call is
    // enough for SSL_get_error to see only this call's errors.
    ERR_clear_error();
    while (got < out.size()) {
      std::size_t n = 0;
      int r = SSL_read_ex(ssl, out.data() + got, out.size() - got, &n);
      if (r == 1) {
        got += n;
        continue;
      }
      int code = SSL_get_error(ssl, r);
      if (code == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        more = true;
      } else {
        ec = ssl_error(code);
      }
      break;
    }
    return got;
  }

  static asio::awaitable<ReadResult> read_some(std::shared_ptr<State> self, std::span<std::uint8_t> out) {
    State& s = *self;
    if (out.empty()) co_return ReadResult{};
    if (s.deferred) co_return ReadResult{std::exchange(s.deferred, {}), 0};
    for (;;) {
      error_code ec;
      bool more = false;
      std::size_t got = s.decrypt(out, ec, more);
      // A record may have made OpenSSL answer: an alert refusing a
      // renegotiation, a key update of its own.
      if (BIO_ctrl_pending(s.out_bio) > 0) {
        error_code sent = co_await s.flush();
        if (sent && !ec) ec = sent;
      }
      if (got > 0) {
        if (ec) s.deferred = ec;
        co_return ReadResult{error_code{}, got};
      }
      if (ec) co_return ReadResult{ec, 0};
      if (!more) co_return ReadResult{asio::ssl::error::unexpected_result, 0};
      if (error_code filled = co_await s.fill()) co_return ReadResult{filled, 0};
    }
  }

  static asio::awaitable<ReadResult> write_some(std::shared_ptr<State> self, std::span<const std::uint8_t> in) {
    State& s = *self;
    if (in.empty()) co_return ReadResult{};
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(s.ssl, in.data(), in.size(), &n);
    error_code ec = r == 1 ? error_code{} : ssl_error(SSL_get_error(s.ssl, r));
    error_code sent = co_await s.flush();
    if (ec) co_return ReadResult{ec, 0};
    if (sent) co_return ReadResult{sent, 0};
    co_return ReadResult{error_code{}, n};
  }

  static asio::awaitable<error_code> handshake(std::shared_ptr<State> self) {
    State& s = *self;
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(s.ssl);
      int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
      error_code ec;
      if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) ec = ssl_error(code);
      // An alert that explains a failure goes out before the failure is told.
      error_code sent = co_await s.flush();
      if (ec) co_return ec;
      if (sent) co_return sent;
      if (code == SSL_ERROR_NONE) co_return error_code{};
      if (error_code filled = co_await s.fill()) co_return filled;
    }
  }
};

TlsStream::TlsStream(Socket socket, asio::ssl::context& context)
    : s_(std::make_shared<State>(std::move(socket), context)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    if (s_) {
      error_code ignored;
      s_->socket.close(ignored);
    }
    s_ = std::move(other.s_);
  }
  return *this;
}

TlsStream::~TlsStream() {
  // A pending operation holds the state and ends with operation_aborted.
  if (s_) {
    error_code ignored;
    s_->socket.close(ignored);
  }
}

TlsStream::executor_type TlsStream::get_executor() { return s_->socket.get_executor(); }
TlsStream::Socket& TlsStream::next_layer() { return s_->socket; }
SSL* TlsStream::native_handle() { return s_->ssl; }

asio::awaitable<error_code> TlsStream::handshake() { return State::handshake(s_); }

asio::awaitable<TlsStream::ReadResult> TlsStream::read_some(std::span<std::uint8_t> out) {
  return State::read_some(s_, out);
}

asio::awaitable<TlsStream::ReadResult> TlsStream::write_some(std::span<const std::uint8_t> in) {
  return State::write_some(s_, in);
}

}  // namespace kelp::engine
