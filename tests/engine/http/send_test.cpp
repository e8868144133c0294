#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "engine/http/request.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::loopback_options;
using test::Reply;
using test::TestServer;

using test::url;

using test::read_all;

// "STATUS FINAL-PATH BODY" or the error's display text. Reads the body so the
// slot may be used again.
asio::awaitable<std::string> get(std::optional<Connection>& slot, std::string_view link, const RequestOptions& o,
                                 std::optional<RangeRequest> range = std::nullopt) {
  const base::Url target = url(link);
  auto r = co_await send(slot, std::nullopt, target, o, range);
  if (!r) co_return r.error().to_string();
  EXPECT_TRUE(slot.has_value());
  std::string body = co_await read_all(*slot);
  co_return fmt::format("{} {} {}", r->response.status, r->url.path(), body);
}

std::string run_get(std::string_view link, const RequestOptions& o = loopback_options()) {
  return test::run_io([&]() -> asio::awaitable<std::string> {
    std::optional<Connection> slot;
    co_return co_await get(slot, link, o);
  }());
}

void redirect_chain(const HttpRequest& req, Reply& r) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  int n = std::stoi(req.target.substr(3));
  if (n == 0) {
    r.respond(200, {}, "done");
  } else {
    r.respond(302, {{"Location", fmt::format("/r/{}", n - 1)}});
  }
}

TEST(Send, FollowsTenRedirectsAndRefusesTheEleventh) {
  TestServer server(redirect_chain);
  EXPECT_EQ(run_get(server.url("/r/10")), "200 /r/0 done");
  EXPECT_EQ(server.requests().size(), 11u);
  // Each hop on a new connection: the redirect's body is never read.
  EXPECT_EQ(server.connections(), 11u);

  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    auto r = co_await send(slot, std::nullopt, url(server.url("/r/11")), loopback_options(), std::nullopt);
    EXPECT_EQ(r ? "sent" : r.error().to_string(), "too many redirects");
    EXPECT_FALSE(slot.has_value());
  }());
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST(Send, LocationForms) {
  std::atomic<int> empty_hops{0};
  TestServer server([&](const HttpRequest& req, Reply& r) {
    if (req.target == "/dir/a") r.respond(301, {{"Location", "../b/c?x=1#f"}});
    if (req.target == "/b/c?x=1") r.respond(200, {}, "relative");
    if (req.target == "/none") r.respond(302, {}, "no location");
    if (req.target == "/binary") r.respond(307, {{"Location", "/caf\xC3\xA9"}}, "binary");
    if (req.target == "/ftp") r.respond(302, {{"Location", "ftp://127.0.0.1/file"}});
    if (req.target == "/bad") r.respond(302, {{"Location", "http://[::1/"}});
    if (req.target == "/empty") {
      if (empty_hops++ == 0) {
        r.respond(302, {{"Location", ""}});
      } else {
        r.respond(200, {}, "again");
      }
    }
  });
  EXPECT_EQ(run_get(server.url("/dir/a")), "200 /b/c relative");
  EXPECT_EQ(run_get(server.url("/none")), "302 /none no location");
  EXPECT_EQ(run_get(server.url("/binary")), "307 /binary binary");
  EXPECT_EQ(run_get(server.url("/ftp")), "invalid url: unsupported scheme ftp");
  EXPECT_EQ(run_get(server.url("/bad")), "invalid url: invalid IPv6 address");
  EXPECT_EQ(run_get(server.url("/empty")), "200 /empty again");
  EXPECT_EQ(empty_hops.load(), 2);
}

TEST(Send, CredentialsOnlyForTheOrigin) {
  TestServer server([](const HttpRequest&, Reply&) {});
  const std::string other = server.url_with_host("localhost", "/other");
  const std::string back = server.url("/back");
  server.set_handler([&](const HttpRequest& req, Reply& r) {
    if (req.target == "/start") r.respond(302, {{"Location", other}});
    if (req.target == "/other") r.respond(302, {{"Location", back}});
    if (req.target == "/back") r.respond(200, {}, "ok");
  });
  RequestOptions o = loopback_options();
  o.headers = {
      {"Cookie", "session=1"}, {"Authorization", "Bearer t"}, {"Proxy-Authorization", "Basic cA=="}, {"X-Plain", "p"}};
  const std::string start = fmt::format("http://user:pw@127.0.0.1:{}/start", server.port());
  EXPECT_EQ(run_get(start, o), "200 /back ok");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& req : log) {
    bool origin = req.target != "/other";
    EXPECT_EQ(req.header("cookie").has_value(), origin) << req.target;
    EXPECT_EQ(req.header("authorization").has_value(), origin) << req.target;
    EXPECT_EQ(req.header("proxy-authorization").has_value(), origin) << req.target;
    EXPECT_EQ(req.header("x-plain"), "p") << req.target;
  }
  // The download's own Authorization replaces the link's Basic one.
  EXPECT_EQ(log[0].header("authorization"), "Bearer t");
  EXPECT_EQ(log[1].header("host"), fmt::format("localhost:{}", server.port()));
}

// A mirror on another origin than the download's first link: its own user
// name and password go with it, the first link's cookies never do.
TEST(Send, ALinkOfAnotherOriginSendsItsOwnUserInfoAndNoCookie) {
  TestServer first([](const HttpRequest&, Reply& r) { r.respond(200, {}, "first"); });
  TestServer mirror([](const HttpRequest&, Reply& r) { r.respond(200, {}, "mirror"); });
  RequestOptions o = loopback_options();
  o.origin.emplace(url(fmt::format("http://one:pw1@127.0.0.1:{}/f", first.port())));
  o.headers = {{"Cookie", "session=1"}, {"X-Plain", "p"}};
  EXPECT_EQ(run_get(fmt::format("http://two:pw2@127.0.0.1:{}/f", mirror.port()), o), "200 /f mirror");
  EXPECT_EQ(run_get(o.origin->link.href(), o), "200 /f first");

  const auto to_mirror = mirror.requests().at(0);
  EXPECT_EQ(to_mirror.header("authorization"), "Basic " + base::base64_encode("two:pw2"));
  EXPECT_FALSE(to_mirror.header("cookie"));
  EXPECT_EQ(to_mirror.header("x-plain"), "p");
  const auto to_first = first.requests().at(0);
  EXPECT_EQ(to_first.header("authorization"), "Basic " + base::base64_encode("one:pw1"));
  EXPECT_EQ(to_first.header("cookie"), "session=1");
}

TEST(Send, ReusesALiveConnectionAndRetriesOnceWhenItFails) {
  TestServer server([](const HttpRequest& req, Reply& r) {
    // The third request on a connection finds it closed by the server.
    if (req.index == 2) {
      r.close();
    } else {
      r.respond(200, {}, req.target);
    }
  });
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    EXPECT_EQ(co_await get(slot, server.url("/a"), loopback_options()), "200 /a /a");
    EXPECT_EQ(co_await get(slot, server.url("/b"), loopback_options()), "200 /b /b");
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(slot->answered(), 2u);
    EXPECT_EQ(co_await get(slot, server.url("/c"), loopback_options()), "200 /c /c");
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(slot->answered(), 1u);
    // Another endpoint (a different host text) never shares the connection.
    EXPECT_EQ(co_await get(slot, server.url_with_host("localhost", "/d"), loopback_options()), "200 /d /d");
    EXPECT_EQ(server.connections(), 3u);
  }());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].target, "/c");
  EXPECT_EQ(log[3].index, 0u);
}

// A connection is reused only while a new one would get the same kind of
// receive buffer: a limit set, or lifted, moves the next request to a fresh
// connection; sizes that differ under a limit do not.
TEST(Send, ALimitSetOrLiftedTakesAFreshConnection) {
  TestServer server([](const HttpRequest& req, Reply& r) { r.respond(200, {}, req.target); });
  auto buffers = std::make_shared<ReceiveBuffers>();
  RequestOptions limited = loopback_options();
  limited.receive_buffers = buffers;
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    EXPECT_EQ(co_await get(slot, server.url("/a"), limited), "200 /a /a");
    EXPECT_EQ(slot->receive_buffer(), 0u);
    buffers->assign({{std::nullopt, 64 << 10}});
    EXPECT_EQ(co_await get(slot, server.url("/b"), limited), "200 /b /b");
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(slot->receive_buffer(), 64u << 10);
    buffers->assign({{std::nullopt, 128 << 10}});
    EXPECT_EQ(co_await get(slot, server.url("/c"), limited), "200 /c /c");
    EXPECT_EQ(server.connections(), 2u);
    buffers->assign({});
    EXPECT_EQ(co_await get(slot, server.url("/d"), limited), "200 /d /d");
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(slot->receive_buffer(), 0u);
  }());
}

TEST(Send, FailureOnAFreshConnectionIsNotRetried) {
  TestServer server([](const HttpRequest&, Reply& r) { r.close(); });
  EXPECT_EQ(run_get(server.url("/x")), "http: connection closed before message completed");
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Send, HeadTimeoutEmptiesTheSlot) {
  TestServer server([](const HttpRequest&, Reply& r) { r.stall(); });
  RequestOptions o = loopback_options();
  o.head_timeout = 200ms;
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    EXPECT_EQ(co_await get(slot, server.url("/x"), o), "timed out waiting for response headers");
    EXPECT_FALSE(slot.has_value());
  }());
}

TEST(Send, HttpsToAnIpv6Literal) {
  TestServer::Options tls;
  tls.tls = &test::shared_test_ca();
  tls.address = "::1";
  TestServer server([](const HttpRequest& req, Reply& r) { r.respond(200, {}, req.header("host").value()); }, tls);
  RequestOptions o = loopback_options();
  o.tls = *tls_config_with_roots(test::shared_test_ca().ca_pem());
  EXPECT_EQ(run_get(server.url("/v6"), o), fmt::format("200 /v6 [::1]:{}", server.port()));
}

}  // namespace
}  // namespace kelp::engine
