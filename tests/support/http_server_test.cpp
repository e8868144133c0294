// The scriptable server's ready-made behaviours, which later tests lean on.

#include <gtest/gtest.h>

#include "engine/http/request.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::loopback_options;
using test::Reply;
using test::TestServer;

// "STATUS [content-range] body" or the error.
asio::awaitable<std::string> fetch(std::optional<Connection>& slot, const std::string& link,
                                   std::optional<RangeRequest> range, std::string_view header = "content-range") {
  const base::Url target = test::url(link);
  // The slot belongs to the caller and outlives this call, so fetches that pass the same slot one
  // after another can share a connection.
  auto r = co_await send(slot, std::nullopt, target, loopback_options(), range);
  if (!r) co_return r.error().to_string();
  std::string body;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // A count of zero marks the end of the body. An error in mid-body returns its text alone and
    // drops the status and the bytes read so far.
    auto n = co_await slot->read_body(buf);
    if (!n) co_return n.error().to_string();
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // A header that is absent leaves the brackets empty, as in "200 [] 0123456789".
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
    // Both bounds are inclusive, so 2 to 4 is three bytes.
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, {}}), "206 [bytes 2-4/10] 234");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{7, {}, {}}), "206 [bytes 7-9/10] 789");
    // The start lies past the 10 bytes, so the answer names only the size; the body is empty,
    // hence the trailing space.
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{20, {}, {}}), "416 [bytes */10] ");
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, "\"v1\""}), "206 [bytes 2-4/10] 234");
    // The third field is the If-Range tag. "v1" above is the resource's default tag and keeps the
    // range; "v0" does not match, so the whole file comes back as a 200.
    EXPECT_EQ(co_await fetch(slot, link, RangeRequest{2, 4, "\"v0\""}), "200 [] 0123456789");
    file->set_etag("\"v2\"");
    EXPECT_EQ(co_await fetch(slot, link, std::nullopt, "etag"), "200 [\"v2\"] 0123456789");
    std::optional<Connection> other;
    EXPECT_EQ(co_await fetch(other, lying.url("/f"), RangeRequest{2, 4, {}}), "206 [bytes 3-5/10] 234");
  }());
  // All six fetches through the one slot shared a connection, so neither the 416 nor the full 200
  // ended it. The other server keeps its own count.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(TestServer, ThrottledAnswersArriveWhole) {
  std::string data(3000, 'x');
  // The letters repeat every 26 bytes and 1000 is not a multiple of 26, so slices that were lost
  // or swapped would change the text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  test::ServeOptions slow;
  slow.throttle = 20000;  // 1000-byte slices every 50 ms
  TestServer server(test::serve(std::make_shared<test::Resource>(data), slow));
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    // RangeRequest takes a last position and substr a length. Both are 2998 here only because the
    // range starts at 1.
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
    // The first connection is still held open by its slot, which puts this one over the limit of
    // one.
    EXPECT_EQ(co_await fetch(second, server.url("/"), std::nullopt, "connection"), "503 [close] too many connections");
  }());
  // The refused connection counts as open too, so the peak is 2 although the limit is 1.
  EXPECT_EQ(server.peak_connections(), 2u);
}

TEST(TestServer, ResetIsSeenAsAReset) {
  // The head promises 100 bytes and two are sent, so the body cannot complete even if the head
  // gets through.
  TestServer server(
      [](const HttpRequest&, Reply& r) { r.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab").reset(); });
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> slot;
    auto got = co_await fetch(slot, server.url("/"), std::nullopt);
    // The head may or may not arrive before the reset; either way it fails.
    EXPECT_TRUE(got.find("reset") != std::string::npos || got.find("closed") != std::string::npos) << got;
  }());
}

TEST(TestServer, LogsWhenEachRequestCameAndWhatItWasAnswered) {
  auto file = std::make_shared<test::Resource>(std::string(1000, 'k'));
  test::ServeOptions cut;
  cut.reset_after = 100;
  // The handler holds the file and the options by reference; both are declared before the server
  // and so outlive it.
  TestServer server([&](const HttpRequest& r, Reply& reply) {
    if (r.target == "/busy") return test::status_reply(503, "2")(r, reply);
    if (r.target == "/cut") return test::serve_resource(r, reply, *file, cut);
    // close() returns a Reply&, and the cast to void keeps the lambda's return type the same on
    // every path.
    if (r.target == "/hang-up") return void(reply.close());
    test::serve_resource(r, reply, *file);
  });
  const auto before = std::chrono::steady_clock::now();
  test::run_io([&]() -> asio::awaitable<void> {
    std::optional<Connection> a;
    std::optional<Connection> b;
    EXPECT_EQ(co_await fetch(a, server.url("/busy"), std::nullopt, "retry-after"), "503 [2] ");
    EXPECT_EQ(co_await fetch(b, server.url("/f"), RangeRequest{0, 9, {}}), "206 [bytes 0-9/1000] kkkkkkkkkk");
    // The head and 100 bytes of the 900 it announces, then a reset.
    auto got = co_await fetch(b, server.url("/cut"), RangeRequest{100, {}, {}});
    EXPECT_TRUE(got.find("reset") != std::string::npos || got.find("closed") != std::string::npos) << got;
    std::optional<Connection> c;
    // No status line ever comes, so send itself fails and there is no body to read.
    auto sent = co_await send(c, std::nullopt, test::url(server.url("/hang-up")), loopback_options(), std::nullopt);
    EXPECT_FALSE(sent.has_value());
  }());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  std::vector<int> statuses;
  for (const auto& r : log) statuses.push_back(r.status);
  // The log keeps the status an answer began with: the transfer that was cut off still counts as
  // 206, and the bare close as 0.
  EXPECT_EQ(statuses, (std::vector<int>{503, 206, 206, 0}));
  EXPECT_GE(log[0].received, before);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_GE(log[i].received, log[i - 1].received);
  // Two clients were connected while the range was asked for.
  EXPECT_EQ(log[1].open_connections, 2u);
  EXPECT_EQ(log[1].connection, 2u);
  // Requests are numbered from 0 on each connection, so /cut was the second one on b.
  EXPECT_EQ(log[2].index, 1u);
}

}  // namespace
}  // namespace kelp::engine
