/*
 * Relays loopback TCP connections to an upstream port and lets a fixed number of bytes through
 * towards the clients, summed over all connections, until open() lifts the limit for good. One
 * thread runs the accept loop and two coroutines per connection, one for each direction; only the
 * server's bytes are counted. The budget and the opened flag belong to that thread, so open()
 * posts its change there, while holding() and passed() read atomics from outside.
 */
#include "byte_gate.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kelp::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values beside the result, so each loop ends by testing a code, not by
// catching an exception.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// A client's connection and the one opened for it to the server. Either side
// ending ends both.
struct Pair {
  explicit Pair(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
  // Closing cancels the other direction's pending read or write, which ends its loop too. Both
  // directions may call this; errors are ignored.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
  tcp::socket client;
  tcp::socket server;
};

}  // namespace

struct ByteGate::Impl {
  Impl(std::uint16_t upstream_port, std::uint64_t limit)
      : upstream(asio::ip::make_address("127.0.0.1"), upstream_port), budget(limit), left(limit) {
    // Port 0 lets the system pick a free one. The socket listens before the constructor returns,
    // so a client can connect at once.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // With a budget of 0 no byte ever passes to set this later.
    holding.store(budget == 0);
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Stopping makes run() return even with relays still held at the gate; the join must come before
  // the members they use go away.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      asio::co_spawn(io, relay(std::make_shared<Pair>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> relay(std::shared_ptr<Pair> pair) {
    auto [ec] = co_await pair->server.async_connect(upstream, kToken);
    if (ec) {
      pair->close();
      co_return;
    }
    asio::co_spawn(io, to_server(pair), asio::detached);
    co_await to_client(pair);
  }

  // Requests pass uncounted, even while the gate holds. The client ending its sending side closes
  // the whole pair.
  asio::awaitable<void> to_server(std::shared_ptr<Pair> pair) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [read_ec, n] = co_await pair->client.async_read_some(asio::buffer(buffer), kToken);
      if (read_ec) break;
      auto [write_ec, written] = co_await asio::async_write(pair->server, asio::buffer(buffer.data(), n), kToken);
      if (write_ec || written != n) break;
    }
    pair->close();
  }

  // With a budget of 100000 and two reads of 65536, the first goes out whole and leaves 34464; the
  // second sends 34464, then keeps its other 31072 bytes in the buffer until open().
  asio::awaitable<void> to_client(std::shared_ptr<Pair> pair) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      auto [read_ec, n] = co_await pair->server.async_read_some(asio::buffer(buffer), kToken);
      if (read_ec) break;
      std::size_t sent = 0;
      while (sent < n) {
        while (!opened && left == 0) {
          // open() cancels the wait; a closed client ends the relay there.
          (void)co_await gate.async_wait(kToken);
          if (!pair->client.is_open()) co_return;
        }
        std::size_t take = n - sent;
        if (!opened) {
          // Taken from the budget before the write: other relays go on
          // while this one waits for it.
          take = static_cast<std::size_t>(std::min<std::uint64_t>(take, left));
          left -= take;
        }
        auto [write_ec, written] =
            co_await asio::async_write(pair->client, asio::buffer(buffer.data() + sent, take), kToken);
        if (write_ec || written != take) {
          pair->close();
          co_return;
        }
        sent += take;
        // Holding only once the last byte of the budget is out.
        if (passed.fetch_add(take) + take >= budget && !opened) holding.store(true);
      }
    }
    pair->close();
  }

  // Declared before the acceptor and the timer, which are built on it and so are destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  const tcp::endpoint upstream;
  std::uint16_t port = 0;
  const std::uint64_t budget;
  // The io thread's alone.
  std::uint64_t left;
  bool opened = false;
  // Waited on by the relays held at the budget; open() cancels it.
  asio::steady_timer gate{io, std::chrono::steady_clock::time_point::max()};
  std::atomic<std::uint64_t> passed{0};
  std::atomic<bool> holding{false};
  std::thread thread;
};

ByteGate::ByteGate(std::uint16_t upstream_port, std::uint64_t budget)
    : impl_(std::make_unique<Impl>(upstream_port, budget)) {}

ByteGate::~ByteGate() = default;

std::uint16_t ByteGate::port() const { return impl_->port; }

std::string ByteGate::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

// The flag is set before the cancel, so that woken relays find the gate open. As this is posted,
// holding() may stay true briefly after the call returns.
void ByteGate::open() {
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->opened = true;
    impl->holding.store(false);
    impl->gate.cancel();
  });
}

bool ByteGate::holding() const { return impl_->holding.load(); }

std::uint64_t ByteGate::passed() const { return impl_->passed.load(); }

}  // namespace kelp::test
