#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/http/connection.hpp"
#include "support/nginx.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

TEST(Nginx, RangedGetAnswers206WithTheExactBytes) {
  ASSERT_TRUE(test::NginxServer::available());
  test::TempDir root("kelp-www");
  const std::string data = pattern(3 * 1024 * 1024 + 5);
  test::write_file(root / "file.bin", data);
  test::NginxServer nginx(root.path());

  test::run_io([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), nginx.port()},
                                              asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    Connection c(Endpoint{"127.0.0.1", nginx.port(), false}, socket.remote_endpoint(), Stream(std::move(socket)));
    auto head = co_await c.exchange(
        "GET /file.bin HTTP/1.1\r\nhost: 127.0.0.1\r\nrange: bytes=1000000-2000004\r\n\r\n");
    EXPECT_EQ(test::must(head).status, 206) << nginx.error_log();
    EXPECT_EQ(test::must(head).header("content-range"), fmt::format("bytes 1000000-2000004/{}", data.size()));
    EXPECT_TRUE(test::must(head).header("etag").has_value());
    EXPECT_TRUE(test::must(head).header("last-modified").has_value());
    std::string body;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = test::must(co_await c.read_body(buf));
      if (n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    EXPECT_EQ(body, data.substr(1000000, 1000005));
    EXPECT_TRUE(c.usable());
  }());
}

}  // namespace
}  // namespace kelp::engine
