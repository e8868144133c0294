// The scriptable server's ready-made behaviours, which later tests lean on.

#include <gtest/gtest.h>

#include "engine/http/request.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::Reply;
using test::TestServer;

RequestOptions options() {
  RequestOptions o;
  o.user_agent = "Kelp/0.1.0";
  o.connect_timeout = 5s;
  o.head_timeout = 5s;
  return o;
}

// "STATUS [content-range] body" or the error.
asio::awaitable<std::string> fetch(std::optional<Connection>& slot, const std::string& link,
                                   std::optional<RangeRequest> range, std::string_view header = "content-range") {
  const base::Url target = base::Url::parse(link).value();
  auto r = co_await send(slot, std::nullopt, target, options(), range);
  if (!r) co_return r.error().to_string();
  std::string body;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await slot->read_body(buf);
    if (!n) co_return n.error().to_string();
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return fmt::format("{} [{}] {}", r->response.status, r->response.header(header).value_or(""), body);
}

TEST(TestServer, ServesRangesAndChangesItsEntityTag) {
  auto file = std::make_shared<test::Resource>("0123456789");
  TestServer server(test::serve(file));
  test::ServeOptions off_by_one;
  off_by_one.wrong_content_range = true;
  TestServer lying(test::serve(file, off_by_one));
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    const auto link = server.url("/f");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, {}}), "206 [bytes 2-4/10] 234");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{7, {}, {}}), "206 [bytes 7-9/10] 789");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{20, {}, {}}), "416 [bytes */10] ");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, "\"v1\""}), "206 [bytes 2-4/10] 234");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, "\"v0\""}), "200 [] 0123456789");
    file->set_etag("\"v2\"");
    EXPECT_EQ(co_await fetch(slot, link, std::nullopt, "etag"), "200 [\"v2\"] 0123456789");
    std::optional<Connection> other;
    EXPECT_EQ(co_await fetch(other, lying.url("/f"), RangeRequest{2, 4, {}}), "206 [bytes 3-5/10] 234");
  }());
  EXPECT_EQ(server.connections(), 1u);
}

TEST(TestServer, ThrottledAnswersArriveWhole) {
  std::string data(3000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  test::ServeOptions slow;
  slow.throttle = 20000;  // 1000-byte slices every 50 ms
  TestServer server(test::serve(std::make_shared<test::Resource>(data), slow));
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    EXPECT_EQ(co_await fetch(slot, server.url("/"), RangeRequest{1, 2998, {}}),
              "206 [bytes 1-2998/3000] " + data.substr(1, 2998));
  }());
}

TEST(TestServer, LimitsConnectionsAndAnswersRetryAfter) {
  TestServer::Options one;
  one.max_connections = 1;
  TestServer server(test::status_reply(429, "7"), one);
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> first;
    std::optional<Connection> second;
    EXPECT_EQ(co_await fetch(first, server.url("/"), std::nullopt, "retry-after"), "429 [7] ");
    EXPECT_EQ(co_await fetch(second, server.url("/"), std::nullopt, "connection"), "503 [close] too many connections");
  }());
  EXPECT_EQ(server.peak_connections(), 2u);
}

TEST(TestServer, ResetIsSeenAsAReset) {
  TestServer server([](const HttpRequest&, Reply& r) { r.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab").reset(); });
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    auto got = co_await fetch(slot, server.url("/"), std::nullopt);
    // The head may or may not arrive before the reset; either way it fails.
    EXPECT_TRUE(got.find("reset") != std::string::npos || got.find("closed") != std::string::npos) << got;
  }());
}

}  // namespace
}  // namespace kelp::engine
