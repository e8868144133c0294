// HTTPS bodies through connect and Connection against the scriptable TLS
// server: versions and certificates, records that arrive in pieces or cut
// short, ends with and without close_notify, a renegotiation request.

#include "engine/http/tls_stream.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "engine/http/connect.hpp"
#include "engine/http/tls.hpp"
#include "support/bytes.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using test::random_bytes;
using test::Reply;
using test::TestServer;

TestServer::Options tls_server() {
  TestServer::Options o;
  o.tls = &test::shared_test_ca();
  return o;
}

RequestOptions trusting() {
  RequestOptions o;
  o.tls = *tls_config_with_roots(test::shared_test_ca().ca_pem());
  return o;
}

std::string request_for(const TestServer& server) {
  return fmt::format("GET / HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n\r\n", server.port());
}

// Connects, sends `rounds` requests on the one connection and gives each
// body (or the failure of connect or of the head, in angle brackets).
std::vector<std::string> fetch(const TestServer& server, int rounds = 1) {
  return test::run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bodies;
    auto endpoint = test::must(Endpoint::from_url(test::url(server.url("/"))));
    auto c = co_await connect(endpoint, std::nullopt, trusting());
    if (!c) co_return std::vector<std::string>{"<" + c.error().to_string() + ">"};
    for (int i = 0; i < rounds; ++i) {
      auto head = co_await c->exchange(request_for(server));
      if (!head) {
        bodies.push_back("<" + head.error().to_string() + ">");
        break;
      }
      bodies.push_back(co_await test::read_all(*c, 64 * 1024));  // as the range tasks read
    }
    co_return bodies;
  }());
}

TEST(TlsStream, VersionsAndCertificates) {
  const std::string data = random_bytes(700 * 1024 + 3, 1);
  struct Case {
    std::string name;
    int min_version, max_version;
    bool expired;
    std::string expect;  // "" for the body
  };
  const Case cases[] = {
      {"TLS 1.2", 0, TLS1_2_VERSION, false, ""},
      {"TLS 1.3", TLS1_3_VERSION, 0, false, ""},
      {"TLS 1.1 only", 0, TLS1_1_VERSION, false, "<tls: "},
      {"expired certificate", 0, 0, true, "<tls: certificate verify failed: certificate has expired>"},
  };
  for (const auto& c : cases) {
    auto options = tls_server();
    options.tls_min_version = c.min_version;
    options.tls_max_version = c.max_version;
    options.expired_certificate = c.expired;
    TestServer server(test::serve(std::make_shared<test::Resource>(data)), options);
    auto bodies = fetch(server, 2);
    if (c.expect.empty()) {
      EXPECT_EQ(bodies, (std::vector<std::string>{data, data})) << c.name;
      EXPECT_EQ(server.connections(), 1u) << c.name;
    } else {
      ASSERT_EQ(bodies.size(), 1u) << c.name;
      EXPECT_THAT(bodies[0], ::testing::StartsWith(c.expect)) << c.name;
    }
  }
}

std::string answer(std::string_view body, bool length = true) {
  std::string head = length ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size())
                            : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  return head + std::string(body);
}

TEST(TlsStream, RecordsSplitAcrossManySmallWritesArriveWhole) {
  // Three records' worth, in TCP writes of 61 bytes: every record header and
  // every record comes in pieces.
  const std::string data = random_bytes(40000, 2);
  TestServer server([&](const test::HttpRequest&, Reply& r) { r.send_split(answer(data), 61); }, tls_server());
  EXPECT_EQ(fetch(server, 2), (std::vector<std::string>{data, data}));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(TlsStream, EndsOfTheStream) {
  const std::string data = random_bytes(50000, 3);
  struct Case {
    std::string name;
    std::function<void(Reply&)> reply;
    std::string expect;
  };
  const Case cases[] = {
      // The body's length says where it ends; no close_notify is needed.
      {"known length, FIN without close_notify", [&](Reply& r) { r.send(answer(data)).close(); }, data},
      // A body that runs to the end of the stream: servers that leave out
      // close_notify are common, and the end is taken as the body's end.
      {"to the end, FIN without close_notify", [&](Reply& r) { r.send(answer(data, false)).close(); }, data},
      // The last record is cut short: its bytes are never delivered, the
      // complete records before it are.
      {"record cut short", [&](Reply& r) { r.send_cut(answer(data), 10); },
       data.substr(0, 3 * 16384 - (answer(data).size() - data.size())) +
           "<http: connection closed before message completed>"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const test::HttpRequest&, Reply& r) { c.reply(r); }, tls_server());
    auto bodies = fetch(server);
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    EXPECT_EQ(bodies[0].size(), c.expect.size()) << c.name;
    EXPECT_TRUE(bodies[0] == c.expect) << c.name << ": " << bodies[0].substr(bodies[0].size() - 80);
  }
}

TEST(TlsStream, RenegotiationIsRefused) {
  const std::string data = random_bytes(30000, 4);
  auto options = tls_server();
  options.tls_max_version = TLS1_2_VERSION;
  TestServer server([&](const test::HttpRequest&, Reply& r) { r.send(answer(data).substr(0, 20000)).renegotiate(); },
                    options);
  auto bodies = fetch(server);
  ASSERT_EQ(bodies.size(), 1u);
  // The body stops where the server asked, in an error rather than a hang.
  EXPECT_THAT(bodies[0], ::testing::EndsWith(">"));
  EXPECT_THAT(bodies[0], ::testing::StartsWith(data.substr(0, 100)));
  // The server writes down the client's answer after its own read of it,
  // which can end after our fetch has.
  for (int i = 0; i < 100 && server.renegotiations().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(server.renegotiations(), ::testing::ElementsAre(::testing::HasSubstr("no renegotiation")));
}

}  // namespace
}  // namespace kelp::engine
