#include "engine/http/connection.hpp"

#include <array>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/http/connect.hpp"
#include "engine/http/idle_state.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::HttpRequest;
using test::Reply;
using test::TestServer;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

asio::awaitable<tcp::socket> dial(const TestServer& server) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, kUse);
  EXPECT_FALSE(ec) << ec.message();
  co_return socket;
}

asio::awaitable<Connection> open(const TestServer& server) {
  tcp::socket socket = co_await dial(server);
  auto remote = socket.remote_endpoint();
  co_return Connection(Endpoint{"127.0.0.1", server.port(), false}, remote, Stream(std::move(socket)));
}

using test::read_all;

TEST(Connection, ReadsBodiesInChunksAndKeepsTheConnection) {
  std::string data(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  TestServer server(test::serve(std::make_shared<test::Resource>(data)));
  test::run_io([&]() -> asio::awaitable<void> {
    Connection c = co_await open(server);
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(c.usable());
      auto head = co_await c.exchange(kGet);
      EXPECT_TRUE(head.has_value());
      EXPECT_EQ(test::must(head).status, 200);
      EXPECT_EQ(test::must(head).header("etag"), "\"v1\"");
      EXPECT_FALSE(c.body_done());
      EXPECT_FALSE(c.usable());  // body still on the wire
      EXPECT_EQ(co_await read_all(c, 1000 + round * 60000), data);
      EXPECT_TRUE(c.body_done());
    }
    EXPECT_TRUE(c.usable());
    EXPECT_EQ(c.answered(), 2u);
  }());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Connection, SkipsInterimAnswersAndReadsChunkedBodies) {
  TestServer server([](const HttpRequest&, Reply& r) {
    r.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  test::run_io([&]() -> asio::awaitable<void> {
    Connection c = co_await open(server);
    auto head = co_await c.exchange(kGet);
    EXPECT_EQ(test::must(head).status, 200);
    EXPECT_EQ(c.answered(), 1u);
    EXPECT_EQ(co_await read_all(c, 4), "hello world");
    EXPECT_TRUE(c.usable());
  }());
}

// The read buffer is small for a head and grows for a body read through the
// parser or a large head; a kept connection goes from one to the other.
TEST(Connection, OneConnectionReadsEveryKindOfAnswerInTurn) {
  std::string data(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
  std::string chunked;
  for (std::size_t at = 0; at < data.size(); at += 70000) {
    const std::string piece = data.substr(at, 70000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  TestServer server([&](const HttpRequest& req, Reply& r) {
    if (req.target == "/chunked") r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
    if (req.target == "/big-head") r.respond(200, {{"X-Big", std::string(60 * 1024, 'a')}}, data);
    if (req.target == "/plain") r.respond(200, {}, data);
  });
  test::run_io([&]() -> asio::awaitable<void> {
    Connection c = co_await open(server);
    for (std::string_view target : {"/plain", "/chunked", "/plain", "/big-head", "/chunked", "/big-head", "/plain"}) {
      auto head = co_await c.exchange(fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", target));
      EXPECT_EQ(head.has_value() ? test::must(head).status : 0, 200) << target;
      EXPECT_EQ(co_await read_all(c, 100000), data) << target;
      EXPECT_TRUE(c.usable()) << target;
    }
  }());
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Connection, DeadAfterCloseUnreadBodyOrEndOfStream) {
  TestServer server([](const HttpRequest& req, Reply& r) {
    if (req.target == "/close") {
      r.respond(200, {{"Connection", "close"}}, "bye");
    } else if (req.target == "/eof-body") {
      r.send("HTTP/1.1 200 OK\r\n\r\nuntil the end").close();
    } else if (req.target == "/extra") {
      r.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA");
    } else if (req.target == "/http10") {
      r.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    } else {
      r.respond(200, {}, "some body");
    }
  });
  test::run_io([&]() -> asio::awaitable<void> {
    Connection closing = co_await open(server);
    (void)co_await closing.exchange("GET /close HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_all(closing), "bye");
    EXPECT_FALSE(closing.usable());

    Connection eof = co_await open(server);
    (void)co_await eof.exchange("GET /eof-body HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_all(eof), "until the end");
    EXPECT_FALSE(eof.usable());

    // Bytes beyond the message's length make the next answer unknowable.
    Connection extra = co_await open(server);
    (void)co_await extra.exchange("GET /extra HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_all(extra), "ok");
    EXPECT_TRUE(extra.body_done());
    EXPECT_FALSE(extra.usable());

    Connection old = co_await open(server);
    (void)co_await old.exchange("GET /http10 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_all(old), "ok");
    EXPECT_FALSE(old.usable());

    Connection unread = co_await open(server);
    (void)co_await unread.exchange(kGet);
    EXPECT_FALSE(unread.usable());
    auto again = co_await unread.exchange(kGet);
    EXPECT_EQ(again.error().to_string(), "http: connection closed");
    EXPECT_TRUE(unread.dead());
  }());
}

TEST(Connection, LayerErrors) {
  TestServer server([](const HttpRequest& req, Reply& r) {
    if (req.target == "/close") r.close();
    if (req.target == "/short") r.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf!").close();
    if (req.target == "/garbage") r.send("SSH-2.0-OpenSSH\r\n\r\n");
    // Heads of 300 KiB pass; 600 KiB is past the limit (Beast applies it per
    // read, so it bites between 400 and 512 KiB); one field stops below 64 KiB.
    test::Headers fields;
    for (int i = 0; i < (req.target == "/big" ? 5 : 10); ++i) {
      fields.emplace_back(fmt::format("X-Big-{}", i), std::string(60 * 1024, 'a'));
    }
    if (req.target == "/big" || req.target == "/huge") r.respond(200, fields, "x");
    if (req.target == "/long-field") r.respond(200, {{"X-Long", std::string(70 * 1024, 'a')}}, "x");
  });
  test::run_io([&]() -> asio::awaitable<void> {
    Connection c1 = co_await open(server);
    auto closed = co_await c1.exchange("GET /close HTTP/1.1\r\n\r\n");
    EXPECT_EQ(closed.error().to_string(), "http: connection closed before message completed");
    EXPECT_TRUE(c1.dead());

    Connection c2 = co_await open(server);
    auto head = co_await c2.exchange("GET /short HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test::must(head).status, 200);
    EXPECT_EQ(co_await read_all(c2), "half!<http: connection closed before message completed>");

    Connection c3 = co_await open(server);
    auto bad = co_await c3.exchange("GET /garbage HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(bad.has_value());

    Connection c4 = co_await open(server);
    auto big = co_await c4.exchange("GET /big HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(big.has_value());
    EXPECT_EQ(test::must(big).header("x-big-4")->size(), 60u * 1024);

    for (std::string_view target : {"/huge", "/long-field"}) {
      Connection c5 = co_await open(server);
      auto huge = co_await c5.exchange(fmt::format("GET {} HTTP/1.1\r\n\r\n", target));
      EXPECT_EQ(huge.has_value() ? "ok" : huge.error().to_string(), "http: header limit exceeded") << target;
    }
  }());
}

// Runs `op` on a fresh context, aborts it (terminal) once `ready` has held for
// 50 ms (time for the client to settle into its wait), and tells how it
// ended: "aborted" when it threw operation_aborted, else what it gave back.
std::string end_of_aborted(asio::awaitable<std::string> op, const std::function<bool()>& ready) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::string ended = "still running";
  auto done = [&](std::exception_ptr e, std::string r) {
    ended = std::move(r);
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      ended = error.code() == asio::error::operation_aborted ? "aborted" : error.what();
    }
  };
  asio::co_spawn(ctx, std::move(op), asio::bind_cancellation_slot(signal.slot(), done));
  asio::steady_timer poll(ctx);
  int held = 0;
  std::function<void()> look = [&] {
    held = ready() ? held + 1 : 0;
    if (held > 10) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](boost::system::error_code) { look(); });
  };
  look();
  ctx.run_for(std::chrono::seconds(10));
  return ended;
}

// An abort is never an ordinary failure: whichever wait of a request it cuts
// short throws, and the connection is left dead.
TEST(Connection, AnAbortedWaitThrows) {
  TestServer server([](const HttpRequest& req, Reply& r) {
    if (req.target == "/body") r.head(200, {{"Content-Length", "100"}}).send("part");
    r.stall();
  });
  auto dead_after = [&](std::string_view request, bool body) -> asio::awaitable<std::string> {
    Connection c = co_await open(server);
    struct Dead {
      Connection& c;
      ~Dead() { EXPECT_TRUE(c.dead()); }
    } check{c};
    auto head = co_await c.exchange(request);
    if (!head) co_return head.error().to_string();
    if (!body) co_return "answered";
    std::array<std::uint8_t, 64> room;
    for (;;) {
      auto n = co_await c.read_body(room);
      if (!n) co_return n.error().to_string();
    }
  };
  auto asked = [&](std::size_t n) { return [&server, n] { return server.requests().size() == n; }; };
  EXPECT_EQ(end_of_aborted(dead_after("GET /head HTTP/1.1\r\n\r\n", false), asked(1)), "aborted");
  EXPECT_EQ(end_of_aborted(dead_after("GET /body HTTP/1.1\r\n\r\n", true), asked(2)), "aborted");

  TestServer::Options silent;
  silent.silent = true;
  silent.tls = &test::shared_test_ca();
  TestServer quiet(nullptr, silent);
  RequestOptions options;
  options.tls = *tls_config_with_roots(test::shared_test_ca().ca_pem());
  const auto endpoint = test::must(Endpoint::from_url(test::url(quiet.url("/"))));
  auto handshake = [&]() -> asio::awaitable<std::string> {
    auto c = co_await connect(endpoint, std::nullopt, options);
    co_return c ? "connected" : c.error().to_string();
  };
  EXPECT_EQ(end_of_aborted(handshake(), [&] { return quiet.connections() == 1; }), "aborted");
}

TEST(IdleProbe, TellsQuietDataAndClosed) {
  TestServer server([](const HttpRequest& req, Reply& r) {
    if (req.target == "/data") r.send("unasked");
    if (req.target == "/close") r.close();
  });
  test::run_io([&]() -> asio::awaitable<void> {
    for (std::string_view target : {"/quiet", "/data", "/close"}) {
      tcp::socket s = co_await dial(server);
      std::string request = fmt::format("GET {} HTTP/1.1\r\n\r\n", target);
      (void)co_await asio::async_write(s, asio::buffer(request), kUse);
      if (target == "/quiet") {
        EXPECT_EQ(idle_state(s), IdleState::Quiet);
        continue;
      }
      (void)co_await s.async_wait(tcp::socket::wait_read, kUse);
      EXPECT_EQ(idle_state(s), target == "/data" ? IdleState::Data : IdleState::Closed) << target;
    }
  }());
}

}  // namespace
}  // namespace kelp::engine
