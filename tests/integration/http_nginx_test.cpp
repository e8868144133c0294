/*
 * Sends requests to a real nginx and checks the answers, once over plain HTTP with byte ranges and
 * once over TLS with a test certificate authority. Each test serves a file from a temp folder and
 * passes one connection slot to both of its sends. The body is read from that slot after the head
 * has come back.
 */
#include <gtest/gtest.h>

#include "engine/http/request.hpp"
#include "support/nginx.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;

// The low byte of i * 131 repeats every 256 bytes, so i >> 9 is mixed in to change it every 512:
// byte 0 is 0 and byte 512 is 1. The whole repeats after 128 KiB.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

TEST(Nginx, RangedGetAnswers206WithTheExactBytes) {
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir root("kelp-www");
  const std::string data = pattern(3 * 1024 * 1024 + 5);
  test::write_file(root / "file.bin", data);
  test::NginxServer nginx(root.path());

  test::run_io([&]() -> asio::awaitable<void> {
    RequestOptions options;
    options.user_agent = "Kelp/0.1.0";
    const base::Url link = test::url(nginx.url("/file.bin"));
    std::optional<Connection> slot;
    // Range ends are inclusive, so the first asks for 1000005 bytes. The second has no end and
    // asks for the last 10.
    for (RangeRequest range : {RangeRequest{1000000, 2000004, std::nullopt}, RangeRequest{data.size() - 10, {}, {}}}) {
      auto sent = co_await send(slot, std::nullopt, link, options, range);
      const Response& head = test::must(sent).response;
      const std::uint64_t last = range.end.value_or(data.size() - 1);
      EXPECT_EQ(head.status, 206) << nginx.error_log();
      EXPECT_EQ(head.header("content-range"), fmt::format("bytes {}-{}/{}", range.start, last, data.size()));
      EXPECT_TRUE(head.header("etag").has_value());
      EXPECT_TRUE(head.header("last-modified").has_value());
      std::string body;
      std::vector<std::uint8_t> buf(64 * 1024);
      // A read of 0 bytes marks the end of the body; the next request can share the connection
      // only once this one is read through.
      for (;;) {
        auto n = test::must(co_await slot->read_body(buf));
        if (n == 0) break;
        body.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of binary data.
      EXPECT_TRUE(body == data.substr(range.start, last - range.start + 1));
    }
    EXPECT_EQ(slot->answered(), 2u);  // both on one kept connection
  }());
}

}  // namespace
}  // namespace kelp::engine

namespace kelp::engine {
namespace {

TEST(Nginx, ServesOverTlsWithTheTestCa) {
  test::TempDir root("kelp-www");
  test::write_file(root / "small.txt", "hello over tls");
  test::NginxServer nginx(root.path(), &test::shared_test_ca());
  RequestOptions options;
  options.user_agent = "Kelp/0.1.0";
  RequestOptions trusting = options;
  trusting.tls = *tls_config_with_roots(test::shared_test_ca().ca_pem());

  test::run_io([&]() -> asio::awaitable<void> {
    const base::Url link = test::url(nginx.url("/small.txt"));
    std::optional<Connection> slot;
    // These options don't name the test CA, so the handshake has to fail before any response.
    auto refused = co_await send(slot, std::nullopt, link, options, std::nullopt);
    EXPECT_EQ(refused ? "sent" : refused.error().to_string(),
              "tls: certificate verify failed: unable to get local issuer certificate");
    // Starting at byte 6 skips "hello " and leaves the eight bytes "over tls".
    auto sent = co_await send(slot, std::nullopt, link, trusting, RangeRequest{6, {}, {}});
    EXPECT_EQ(test::must(sent).response.status, 206) << nginx.error_log();
    std::vector<std::uint8_t> buf(64);
    auto n = test::must(co_await slot->read_body(buf));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), "over tls");
  }());
}

}  // namespace
}  // namespace kelp::engine
