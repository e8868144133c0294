/*
 * Tests connecting, from the choice of addresses to the TLS handshake. The race tests run
 * race_attempts on one thread against a virtual clock: the attempts and the delays between them
 * both sleep through VirtualTime, and race() wakes one sleeper at a time until none is left, so
 * the expected times are exact. The address tests hand usable_addresses made-up routing answers
 * and count the questions. The last test connects to local servers, plain and TLS, and compares
 * the port or the error text.
 */
#include "engine/http/connect.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::TestServer;

// Virtual time for the race: sleeps wait on timers that only advance() fires,
// earliest deadline first, once nothing else is ready to run.
class VirtualTime {
 public:
  explicit VirtualTime(asio::io_context& ctx) : ctx_(ctx) {}

  milliseconds now() const { return now_; }

  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    // A timer set to the end of time does not expire by itself: step() or the cancellation of the
    // task ends the wait. as_tuple returns the resulting error as a value, so a wake-up does not
    // throw. A sleep of 0 ms waits for a step as well, which leaves the clock where it is.
    auto timer = std::make_shared<asio::steady_timer>(ctx_, std::chrono::steady_clock::time_point::max());
    waiters_.push_back({now_ + std::chrono::duration_cast<milliseconds>(d), seq_++, timer});
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Runs everything ready, then wakes the earliest sleeper; false when none is left.
  bool step() {
    // A context that ran out of work is stopped, and poll() would run nothing on it without a
    // restart.
    ctx_.restart();
    ctx_.poll();
    std::sort(waiters_.begin(), waiters_.end(),
              [](const Waiter& a, const Waiter& b) { return std::tie(a.at, a.seq) < std::tie(b.at, b.seq); });
    while (!waiters_.empty()) {
      Waiter w = waiters_.front();
      waiters_.erase(waiters_.begin());
      if (w.timer->cancel() > 0) {  // 0: a sleep already cancelled by its task
        // cancel() only queues the sleeper's handler, which runs in the next step's poll, so the
        // woken task already reads the new time. The max keeps the clock from going back.
        now_ = std::max(now_, w.at);
        return true;
      }
    }
    return false;
  }

 private:
  struct Waiter {
    milliseconds at;
    // Breaks ties: sleepers due at the same time wake in the order in which they went to sleep.
    std::uint64_t seq;
    std::shared_ptr<asio::steady_timer> timer;
  };
  asio::io_context& ctx_;
  milliseconds now_{0};
  std::uint64_t seq_ = 0;
  std::vector<Waiter> waiters_;
};

// What one attempt does: it sleeps for `takes` from its own start, then fails or connects.
struct Plan {
  milliseconds takes;
  std::optional<std::string> error;  // nullopt: connects
};

// What the race did, by attempt index; a `started` of nullopt means the attempt was never made.
struct RaceLog {
  std::vector<std::optional<milliseconds>> started;
  std::vector<bool> cancelled;
  std::string outcome;  // "port N at T ms" or the error text
};

// Addresses 127.0.0.1:1, :2, ... with attempt i following plans[i].
RaceLog race(const std::vector<Plan>& plans) {
  asio::io_context ctx;
  VirtualTime clock(ctx);
  RaceLog log;
  log.started.resize(plans.size());
  log.cancelled.resize(plans.size());
  std::vector<TcpEndpoint> addresses;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    addresses.emplace_back(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(i + 1));
  }
  ConnectAttempt attempt = [&](TcpEndpoint remote) -> asio::awaitable<Result<TcpSocket, IoError>> {
    // The port tells which plan to follow: port 3 is plans[2].
    std::size_t i = remote.port() - 1;
    log.started[i] = clock.now();
    co_await clock.sleep(plans[i].takes);
    // A cancelled sleep returns as a finished one does, so the coroutine's cancellation state is
    // what tells the two apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) log.cancelled[i] = true;
    if (plans[i].error) co_return IoError::other(*plans[i].error);
    // The socket is never opened; the outcome below reads only the remote endpoint.
    co_return TcpSocket(ctx);
  };
  Sleep sleep = [&](std::chrono::steady_clock::duration d) { return clock.sleep(d); };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto r = co_await race_attempts(addresses, 10s, attempt, sleep);
        log.outcome =
            r ? fmt::format("port {} at {} ms", r->remote.port(), clock.now().count()) : r.error().to_string();
      },
      asio::detached);
  // co_spawn only queued the race. This loop runs it, and goes on until the cancelled attempts
  // have written their log entries too.
  while (clock.step()) {
  }
  return log;
}

TEST(StaggeredConnect, NextAttemptEvery250msAndTheFirstSuccessWins) {
  // The third attempt starts at 500 ms and takes 100, so it wins at 600. The second would need
  // until 1250 ms and the first until 10 s; both are cancelled.
  auto log = race({{10s, "never answers"}, {1000ms, {}}, {100ms, {}}});
  EXPECT_EQ(log.started, (std::vector<std::optional<milliseconds>>{0ms, 250ms, 500ms}));
  EXPECT_EQ(log.outcome, "port 3 at 600 ms");
  EXPECT_EQ(log.cancelled, (std::vector<bool>{true, true, false}));
}

TEST(StaggeredConnect, AFailureStartsTheNextAttemptAtOnce) {
  // The first fails at 0 ms and starts the second; that fails at 20 ms and starts the third, which
  // connects at 20 + 50 = 70 ms.
  auto log = race({{0ms, "refused"}, {20ms, "refused"}, {50ms, {}}});
  EXPECT_EQ(log.started, (std::vector<std::optional<milliseconds>>{0ms, 0ms, 20ms}));
  EXPECT_EQ(log.outcome, "port 3 at 70 ms");
}

TEST(StaggeredConnect, AllFailingGivesTheLastError) {
  // The second starts at 250 ms and fails at 350, the first fails at 900: the last error is the
  // last in time, not in address order.
  auto log = race({{900ms, "slow failure"}, {100ms, "quick failure"}});
  EXPECT_EQ(log.started, (std::vector<std::optional<milliseconds>>{0ms, 250ms}));
  EXPECT_EQ(log.outcome, "slow failure");
}

TcpEndpoint ep(std::string_view addr) { return {asio::ip::make_address(std::string(addr)), 80}; }

TEST(ConnectTcp, AddressChoice) {
  const std::vector<TcpEndpoint> mixed = {ep("2001:db8::1"), ep("2001:db8::2"), ep("10.0.0.1"), ep("10.0.0.2")};
  const std::vector<TcpEndpoint> v6_only = {ep("2001:db8::1"), ep("2001:db8::2")};
  // "localhost" as a resolver may answer it.
  const std::vector<TcpEndpoint> localhost = {ep("127.0.0.1"), ep("::1")};
  // With no IPv6 address to bind to, this target rules out the IPv6 remotes; the dual one below
  // keeps all four addresses.
  net::BindTarget v4_bind{"eth0", 2, asio::ip::make_address_v4("10.0.0.9"), std::nullopt};
  net::BindTarget dual_bind{"eth0", 2, asio::ip::make_address_v4("10.0.0.9"), asio::ip::make_address_v6("2001:db8::9")};
  // The kernel's routes: to everything, to one family, to nothing.
  int asked = 0;
  // Answers by family alone and counts each question, so the test can tell when the routes were
  // not consulted.
  auto routes_to = [&asked](bool v4, bool v6) {
    return [&asked, v4, v6](const TcpEndpoint& e) {
      ++asked;
      return e.address().is_v4() ? v4 : v6;
    };
  };
  const std::vector<TcpEndpoint> interleaved = {ep("2001:db8::1"), ep("10.0.0.1"), ep("2001:db8::2"), ep("10.0.0.2")};

  // The families alternate in the result, so that one which does not answer holds up the other by
  // one attempt only.
  EXPECT_EQ(usable_addresses(mixed, std::nullopt, routes_to(true, true)), interleaved);
  EXPECT_EQ(usable_addresses(mixed, std::nullopt, routes_to(true, false)),
            (std::vector{ep("10.0.0.1"), ep("10.0.0.2")}));
  EXPECT_EQ(usable_addresses(mixed, std::nullopt, routes_to(false, true)),
            (std::vector{ep("2001:db8::1"), ep("2001:db8::2")}));
  // With a route to neither family nothing is dropped: the list is the same as with routes to
  // both.
  EXPECT_EQ(usable_addresses(mixed, std::nullopt, routes_to(false, false)), interleaved);
  // The calls above did ask; the four that follow must not.
  asked = 0;
  EXPECT_EQ(usable_addresses(v6_only, std::nullopt, routes_to(false, false)), v6_only);
  EXPECT_EQ(usable_addresses(mixed, v4_bind, routes_to(false, false)), (std::vector{ep("10.0.0.1"), ep("10.0.0.2")}));
  EXPECT_EQ(usable_addresses(mixed, dual_bind, routes_to(false, false)).size(), 4u);
  EXPECT_TRUE(usable_addresses(v6_only, v4_bind, routes_to(true, true)).empty());
  EXPECT_EQ(asked, 0);  // one family, or a bound route: nothing to ask
  // The loopback network is always tried: ::1 stays.
  EXPECT_EQ(usable_addresses(localhost, std::nullopt, routes_to(true, false)), localhost);
  // Both ::1 and 2001:db8::1 are IPv6 without a route, but only the second is dropped.
  EXPECT_EQ(usable_addresses({ep("::1"), ep("10.0.0.1"), ep("2001:db8::1")}, std::nullopt, routes_to(true, false)),
            (std::vector{ep("::1"), ep("10.0.0.1")}));

  auto r = test::run_io(connect_tcp(v6_only, v4_bind, 1s));
  EXPECT_EQ(r ? "connected" : r.error().to_string(), "no address usable on this interface");
}

TEST(Endpoint, FromUrl) {
  struct Case {
    std::string_view link;
    std::string expect;  // "host port tls" or the error text
  };
  // An IPv6 literal keeps its brackets, the host comes out in lower case, and a missing port
  // follows the scheme: 80 or 443.
  const Case cases[] = {
      {"http://[::1]:8080/x", "[::1] 8080 0"},
      {"https://[::1]:8080/x", "[::1] 8080 1"},
      {"https://Example.COM/", "example.com 443 1"},
      {"https://example.com:8443/", "example.com 8443 1"},
      {"https://example.com:443/", "example.com 443 1"},
      {"http://example.com/", "example.com 80 0"},
      {"http://10.1.2.3:80/", "10.1.2.3 80 0"},
      {"ftp://example.com/", "invalid url: unsupported scheme ftp"},
      {"mailto:someone@example.com", "invalid url: unsupported scheme mailto"},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::from_url(test::url(c.link));
    std::string got = e ? fmt::format("{} {} {}", e->host, e->port, e->tls ? 1 : 0) : e.error().to_string();
    EXPECT_EQ(got, c.expect) << c.link;
  }
}

// "ok PORT" with the remote port, or the error's display text.
asio::awaitable<std::string> try_connect(std::string link, RequestOptions options) {
  // The link and the options are parameters by value, so they live in the coroutine frame while
  // connect is suspended.
  auto c = co_await connect(test::must(Endpoint::from_url(test::url(link))), std::nullopt, options);
  if (!c) co_return c.error().to_string();
  EXPECT_EQ(c->answered(), 0u);
  co_return fmt::format("ok {}", c->remote().port());
}

TEST(Connect, PlainTlsAndFailures) {
  TestServer plain(test::redirect("/"));
  TestServer::Options tls_options;
  tls_options.tls = &test::shared_test_ca();
  TestServer secure(test::redirect("/"), tls_options);
  tls_options.address = "::1";
  TestServer secure6(test::redirect("/"), tls_options);

  RequestOptions options;
  options.connect_timeout = 5s;
  RequestOptions trusting = options;
  // Only these options carry the test CA as a root; the same server reached with the plain
  // `options` fails verification below.
  trusting.tls = *tls_config_with_roots(test::shared_test_ca().ca_pem());

  EXPECT_EQ(test::run_io(try_connect(plain.url("/"), options)), fmt::format("ok {}", plain.port()));
  EXPECT_EQ(test::run_io(try_connect(plain.url_with_host("localhost", "/"), options)),
            fmt::format("ok {}", plain.port()));
  EXPECT_EQ(test::run_io(try_connect(secure.url_with_host("localhost", "/"), trusting)),
            fmt::format("ok {}", secure.port()));
  EXPECT_EQ(test::run_io(try_connect(secure6.url("/"), trusting)), fmt::format("ok {}", secure6.port()));
  EXPECT_EQ(test::run_io(try_connect(secure.url("/"), options)),
            "tls: certificate verify failed: unable to get local issuer certificate");

  // A server that lives just for the inner block gives a port that was free a moment ago and has
  // no listener by the time of the connect; 111 is ECONNREFUSED on Linux.
  std::uint16_t closed_port;
  {
    TestServer gone(nullptr);
    closed_port = gone.port();
  }
  EXPECT_EQ(test::run_io(try_connect(fmt::format("http://127.0.0.1:{}/", closed_port), options)),
            "network: Connection refused (os error 111)");
}

}  // namespace
}  // namespace kelp::engine
