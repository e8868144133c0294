// Connections and the listener over real loopback sockets: the time limits on
// heads and bodies, pipelining, answers without bodies, 100-continue, the
// connection cap and who gives way under it, ports held by other listeners,
// and accepting while the process is out of descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/runtime.hpp"
#include "bridge/connection.hpp"
#include "bridge/listener.hpp"
#include "bridge/request_handler.hpp"
#include "bridge/token.hpp"
#include "client.hpp"
#include "handler_support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::kToken;

constexpr std::string_view kOffer = R"({"url":"https://example.com/f"})";

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listener held by "another program"; `reuse` as a program might set it.
// On ::1 alone with `ipv6`, at `port` (0: any).
struct HeldPort {
  explicit HeldPort(bool reuse, bool ipv6 = false, std::uint16_t at = 0) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(at);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(at);
    a6.sin6_addr = in6addr_loopback;
    sockaddr* addr = ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
    socklen_t len = ipv6 ? sizeof a6 : sizeof a;
    bound = ::bind(fd, addr, len) == 0 && ::listen(fd, 8) == 0;
    ::getsockname(fd, addr, &len);
    port = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
  bool bound = false;
};

// Whether this machine has an IPv6 loopback to listen on.
bool has_ipv6_loopback() {
  const HeldPort probe(false, true);
  return probe.bound;
}

bool refused_on(std::uint16_t port, bool ipv6) {
  try {
    Client c(port, ipv6);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

class BridgeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = serve_on({0});
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    port_ = h->port;
  }

  Result<BridgeHandle, IoError> serve_on(std::vector<std::uint16_t> ports) {
    return base::block_on(
        rt_, serve(std::string(kToken), ports, OfferHandler([this](Offer) -> Result<engine::DownloadId, std::string> {
                     return engine::DownloadId(static_cast<std::uint64_t>(++offers_));
                   })));
  }

  std::string request(std::string_view method, std::string_view target, std::string_view extra = {},
                      std::optional<std::string_view> body = std::nullopt) const {
    std::string length = body ? fmt::format("Content-Length: {}\r\n", body->size()) : std::string();
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n{}", method, target, port_, extra, length,
                       body.value_or(""));
  }
  // Of `count` fresh connections, each sending what `make` gives, how many
  // are answered 200.
  int fresh_answered(int count, const std::function<std::string()>& make) const {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      Client fresh(port_);
      fresh.send(make());
      auto a = fresh.read_responses(1, 5s);
      if (a.size() == 1 && a[0].starts_with("HTTP/1.1 200 OK")) ++answered;
    }
    return answered;
  }
  std::string ping() const { return request("GET", "/v1/ping"); }

  // The head of a paired offer of `length` bytes that waits for its 100.
  std::string paired_offer_head(std::size_t length) const {
    return request("POST", "/v1/offer",
                   fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                               "Expect: 100-continue\r\nContent-Length: {}\r\n",
                               kToken, length));
  }
  // A signed offer as an extension sends it, made now.
  std::string signed_offer() const {
    const std::string body = fmt::format(R"({{"url":"https://example.com/f","ts":{}}})", unix_millis_now());
    return request(
        "POST", "/v1/offer",
        fmt::format("Authorization: Kelp-HMAC {}\r\nContent-Type: application/json\r\n", sign_hmac(kToken, body)),
        body);
  }
  std::string offer_request(std::string_view body, std::string_view extra = {}) const {
    return request("POST", "/v1/offer",
                   fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n{}", kToken, extra),
                   body);
  }

  std::atomic<int> offers_{0};  // outlives the runtime that calls the handler
  base::Runtime rt_{2};
  std::uint16_t port_ = 0;
};

TEST(Answer, FormatAndDate) {
  using std::chrono::system_clock;
  const auto when = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date(when), "Sun, 06 Nov 1994 08:49:37 GMT");

  Response ok = json_reply(200, base::json::Json::object(), std::nullopt);
  ok.insert("X-Mixed-Case", "v");
  EXPECT_EQ(serialize_response(ok, false, false, when),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\nx-mixed-case: v\r\n"
            "content-length: 2\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{}");
  EXPECT_EQ(serialize_response(ok, true, true, when),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\nx-mixed-case: v\r\n"
            "content-length: 2\r\nconnection: close\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  Response none = json_reply(204, base::json::Json::object(), std::nullopt);
  EXPECT_EQ(serialize_response(none, false, false, when),
            "HTTP/1.1 204 No Content\r\ncontent-type: application/json\r\ncache-control: no-store\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

TEST(Listener, LoopbackPeers) {
  namespace ip = boost::asio::ip;
  EXPECT_TRUE(is_loopback_peer(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback_peer(ip::make_address("127.255.0.9")));
  EXPECT_TRUE(is_loopback_peer(ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_peer(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(ip::make_address("10.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(ip::make_address("::")));
}

TEST_F(BridgeConnection, IdleConnectionClosedAfterFiveSecondsWithoutAByte) {
  const auto start = std::chrono::steady_clock::now();
  Client idle(port_);
  Client half(port_);
  half.send("GET /v1/ping HTTP/1.1\r\nHo");
  for (Client* c : {&idle, &half}) {
    auto r = c->read_until_closed(9s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  }
}

TEST_F(BridgeConnection, PipelinedRequestsAnsweredInOrderThenIdleClose) {
  Client c(port_);
  const auto sent = std::chrono::steady_clock::now();
  c.send(request("GET", "/v1/ping") + request("GET", "/v1/ping?nonce=0123456789abcdef") +
         request("OPTIONS", "/v1/offer"));
  auto answers = c.read_responses(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[0].find(R"("proof":null)"), std::string::npos);
  EXPECT_NE(answers[1].find(sign_hmac(kToken, "0123456789abcdef")), std::string::npos);
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(test::body_of(answers[2]), "");
  EXPECT_EQ(answers[2].find("content-length"), std::string::npos);

  // Every answer: lower-case names and an IMF-fixdate.
  const std::regex date("\r\ndate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  for (const auto& a : answers) {
    EXPECT_TRUE(std::regex_search(a, date)) << a;
    std::istringstream lines(a.substr(a.find("\r\n") + 2, a.find("\r\n\r\n") - a.find("\r\n")));
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_EQ(name, fmt::format("{}", [&] {
                  std::string l = name;
                  for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                  return l;
                }()));
    }
  }

  // Kept alive: closed 5 s after the last answer, which came after the send
  // (timed from the send: a loaded test machine may read the answers late).
  auto r = c.read_until_closed(9s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 5s);
}

TEST_F(BridgeConnection, HeadAnswerHasNoBodyAndTheConnectionGoesOn) {
  Client c(port_);
  c.send(request("HEAD", "/v1/ping"));
  c.expect_no_body(true);
  auto head = c.read_responses(1);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(test::body_of(head[0]), "");
  c.expect_no_body(false);
  c.send(request("GET", "/v1/ping"));
  auto next = c.read_responses(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].starts_with("HTTP/1.1 200 OK\r\n")) << next[0];
}

TEST_F(BridgeConnection, RefusalBeforeTheBodyClosesWithoutParsingIt) {
  // The body is itself a request: it must never be answered.
  const std::string smuggled = request("GET", "/v1/ping");
  Client c(port_);
  c.send(request("POST", "/v1/offer", "Content-Type: application/json\r\n", smuggled));
  auto r = c.read_until_closed(5s);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r.bytes;
  EXPECT_NE(r.bytes.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos);

  // So is a GET whose body was not read.
  Client g(port_);
  g.send(request("GET", "/v1/ping", {}, smuggled));
  auto rg = g.read_until_closed(5s);
  EXPECT_TRUE(rg.closed);
  EXPECT_EQ(rg.bytes.find("HTTP/1.1", 1), std::string::npos) << rg.bytes;
  EXPECT_EQ(offers_.load(), 0);
}

TEST_F(BridgeConnection, ContinueSentOnlyWhenTheBodyIsWanted) {
  Client c(port_);
  const std::string head = offer_request(kOffer, "Expect: 100-continue\r\n");
  c.send(head.substr(0, head.size() - kOffer.size()));
  auto cont = c.read_responses(1, 5s);
  ASSERT_EQ(cont.size(), 1u);
  EXPECT_EQ(cont[0], "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(kOffer);
  auto answer = c.read_responses(1, 5s);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(test::body_of(answer[0]), R"({"id":1})");

  Client refused(port_);
  refused.send(
      request("POST", "/v1/offer", "Content-Type: application/json\r\nExpect: 100-continue\r\n", std::string(10, 'x'))
          .substr(0, request("POST", "/v1/offer", "Content-Type: application/json\r\nExpect: 100-continue\r\n",
                             std::string(10, 'x'))
                             .size() -
                         10));
  auto r = refused.read_until_closed(5s);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r.bytes;
  EXPECT_TRUE(r.closed);
}

TEST_F(BridgeConnection, BodyThatStopsHalfWayIsClosedAfterTenSecondsUnanswered) {
  Client c(port_);
  const std::string full = offer_request(kOffer);
  c.send(full.substr(0, full.size() - kOffer.size() / 2));
  auto r = c.read_until_closed(14s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(r.waited, 9500ms);
  EXPECT_EQ(offers_.load(), 0);
}

TEST_F(BridgeConnection, BodyLimitOverCurl) {
  test::TempDir dir("kelp-bridge-curl");
  auto offer_of = [](std::size_t size) {
    std::string head = R"({"url":"https://example.com/f","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::size_t size;
    std::string expect;
  };
  for (const Case& c : {Case{4096, R"({"id":1})"}, Case{65536, R"({"id":2})"}, Case{65537, "request too large"}}) {
    SCOPED_TRACE(c.size);
    test::write_file(dir / "body", offer_of(c.size));
    const auto log = dir / fmt::format("log-{}", c.size);
    const int status =
        test::run_program({"curl", "-sv", "--max-time", "20", "-H", fmt::format("Authorization: Bearer {}", kToken),
                           "-H", "Content-Type: application/json", "-H", "Expect: 100-continue", "--data-binary",
                           "@" + (dir / "body").string(), fmt::format("http://127.0.0.1:{}/v1/offer", port_)},
                          log);
    const std::string out = test::read_file(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // curl waits up to a second for the 100 before it sends the body on its
    // own (older curl asks for every body over 1 KiB; this one is told to):
    // a wanted body gets it at once, a refused one never.
    EXPECT_EQ(out.find("< HTTP/1.1 100 Continue") != std::string::npos, c.size <= kMaxBody) << out;
  }
  EXPECT_EQ(offers_.load(), 2);
}

TEST_F(BridgeConnection, MalformedHeadGetsTheServersOwnAnswer) {
  Client c(port_);
  c.send("GET /v1/ping HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
  auto r = c.read_until_closed(5s);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.bytes;
}

TEST_F(BridgeConnection, HeldConnectionsGiveWayToNewRequests) {
  // A local process without the token holds 80 connections: those beyond the
  // cap push out the ones that waited longest, and every fresh request is
  // still answered.
  const std::size_t before = open_descriptors();
  constexpr std::size_t kHeld = 80;
  std::vector<Client> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.emplace_back(port_);
  auto closed = [](Client& c) {
    char b;
    return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  };
  auto closed_count = [&] { return std::count_if(held.begin(), held.end(), closed); };
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (closed_count() < static_cast<long>(kHeld - kMaxConnections) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = 0; i < kHeld; ++i) EXPECT_EQ(closed(held[i]), i < kHeld - kMaxConnections) << i;
  // Ours are the clients; the bridge holds at most the cap beside them.
  EXPECT_LE(open_descriptors(), before + kHeld + kMaxConnections + 4);

  // The ones still open ping and stay kept alive, as a prober would.
  std::vector<Client*> alive;
  for (auto& c : held) {
    if (!closed(c)) alive.push_back(&c);
  }
  for (Client* c : alive) c->send(request("GET", "/v1/ping"));
  for (Client* c : alive) {
    auto a = c->read_responses(1, 5s);
    EXPECT_TRUE(a.size() == 1 && a[0].starts_with("HTTP/1.1 200 OK"));
  }

  EXPECT_EQ(fresh_answered(20, [&] { return ping(); }), 20);
}

TEST_F(BridgeConnection, ConnectionsDrainingAfterAClosingAnswerGiveWayToNewOnes) {
  // Each answer closes its connection (HTTP/1.0, "Connection: close", a body
  // left unread); the client keeps its end open, so the bridge drains each one
  // for a while. Those beyond the cap, and fresh pings after them, are still
  // answered.
  const std::size_t before = open_descriptors();
  constexpr std::size_t kHeld = 100;
  const std::array<std::string, 3> closing = {
      "GET /v1/ping HTTP/1.0\r\n\r\n", request("GET", "/v1/ping", "Connection: close\r\n"),
      request("POST", "/v1/offer", "Content-Type: application/json\r\nContent-Length: 5\r\n")};
  std::vector<Client> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.emplace_back(port_);
    held.back().send(closing[i % closing.size()]);
    auto a = held.back().read_responses(1, 5s);
    EXPECT_TRUE(a.size() == 1 && a[0].starts_with("HTTP/1.1 ")) << i;
  }
  EXPECT_LE(open_descriptors(), before + kHeld + kMaxConnections + 4);
  EXPECT_EQ(fresh_answered(10, [&] { return ping(); }), 10);
}

TEST_F(BridgeConnection, ListenerAndConnectionsAreNotInherited) {
  Client c(port_);
  c.send(request("GET", "/v1/ping"));
  ASSERT_EQ(c.read_responses(1, 5s).size(), 1u);
  // The listener and the accepted connection: every socket whose local port
  // is the bridge's, the client's own end aside.
  std::vector<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (fd == c.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    ours.push_back(std::filesystem::read_symlink(e.path()).string());
  }
  EXPECT_EQ(ours.size(), 2u);
  test::TempDir dir("kelp-bridge-fds");
  ASSERT_EQ(test::run_program({"ls", "-l", "/proc/self/fd/"}, dir / "fds"), 0);
  const std::string child = test::read_file(dir / "fds");
  for (const auto& socket : ours) EXPECT_EQ(child.find(socket), std::string::npos) << socket << "\n" << child;
}

TEST_F(BridgeConnection, WhenEveryConnectionServesARequestTheNewOneIsClosed) {
  // Each of these is in its handler, waiting for an offer body it was told to
  // send (the 100 shows that the head was taken).
  std::vector<Client> busy;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    busy.emplace_back(port_);
    busy.back().send(paired_offer_head(10));
  }
  for (auto& c : busy) {
    auto a = c.read_responses(1, 10s);
    ASSERT_TRUE(a.size() == 1 && a[0].starts_with("HTTP/1.1 100 Continue")) << (a.empty() ? "" : a[0]);
  }
  Client over(port_);
  over.send(request("GET", "/v1/ping"));
  auto r = over.read_until_closed(2s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");

  busy.clear();
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    Client c(port_);
    c.send(request("GET", "/v1/ping"));
    auto a = c.read_responses(1, 1s);
    answered = a.size() == 1 && a[0].starts_with("HTTP/1.1 200 OK");
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(offers_.load(), 0);
}

TEST_F(BridgeConnection, PortHeldByAnotherListenerMovesToTheNext) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    HeldPort held(reuse);
    HeldPort next_probe(false);
    const std::uint16_t next = next_probe.port;
    ::close(next_probe.fd);
    next_probe.fd = -1;
    auto h = serve_on({held.port, next});
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->port, next);
  }
  HeldPort a(false), b(true), c(false);
  auto none = serve_on({a.port, b.port, c.port});
  ASSERT_TRUE(none.has_error());
  EXPECT_EQ(none.error().os_code(), EADDRINUSE);
  auto empty = serve_on({});
  ASSERT_TRUE(empty.has_error());
  EXPECT_EQ(empty.error().message(), "no port given");
}

// Under the cap, whoever has not shown the token gives way, however it holds
// its place: here by trickling offer bodies that can only be checked once
// they are in. Paired connections doing the same keep theirs, and fresh pings
// and signed offers are served throughout.
TEST_F(BridgeConnection, TricklingUnprovenBodiesGiveWayAndPairedOnesAreKept) {
  constexpr std::size_t kPaired = kMaxConnections / 2;
  constexpr std::size_t kUnproven = kMaxConnections;
  // A whole offer of exactly this many bytes, the first sent with the head.
  std::string paired_body(kOffer);
  paired_body.resize(100, ' ');
  std::vector<Client> paired;
  for (std::size_t i = 0; i < kPaired; ++i) {
    paired.emplace_back(port_);
    paired.back().send(paired_offer_head(paired_body.size()) + paired_body.substr(0, 1));
  }
  // The 100 says that the head was read and its token seen.
  for (auto& c : paired) {
    auto a = c.read_responses(1, 10s);
    ASSERT_TRUE(a.size() == 1 && a[0].starts_with("HTTP/1.1 100 Continue"));
  }
  std::vector<Client> trickling;
  for (std::size_t i = 0; i < kUnproven; ++i) {
    trickling.emplace_back(port_);
    trickling.back().send(request("POST", "/v1/offer",
                                  "Authorization: Kelp-HMAC 00\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 65536\r\n") +
                          "{");
  }

  EXPECT_EQ(fresh_answered(20, [&] { return ping(); }), 20);
  EXPECT_EQ(fresh_answered(8, [&] { return signed_offer(); }), 8);

  for (auto& c : paired) c.send(paired_body.substr(1));
  int finished = 0;
  for (auto& c : paired) {
    auto a = c.read_responses(1, 10s);
    if (a.size() == 1 && a[0].starts_with("HTTP/1.1 200 OK")) ++finished;
  }
  EXPECT_EQ(finished, static_cast<int>(kPaired));
  EXPECT_EQ(offers_.load(), 8 + static_cast<int>(kPaired));
}

// localhost has two sides; a browser tries ::1 first. Both are ours, on one
// port, served alike (the Host rules included), or the port is not taken.
TEST_F(BridgeConnection, BothLoopbackSidesAreServedOnOnePort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6);
    for (const std::string& host : {fmt::format("localhost:{}", port_), fmt::format("127.0.0.1:{}", port_)}) {
      Client c(port_, ipv6);
      c.send(fmt::format("GET /v1/ping HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", host, kToken));
      auto a = c.read_responses(1, 5s);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_TRUE(a[0].starts_with("HTTP/1.1 200 OK")) << a[0];
      EXPECT_NE(a[0].find("\"paired\":true"), std::string::npos) << a[0];
    }
    Client c(port_, ipv6);
    c.send(fmt::format("GET /v1/ping HTTP/1.1\r\nHost: [::1]:{}\r\n\r\n", port_));
    auto a = c.read_responses(1, 5s);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].starts_with("HTTP/1.1 403 Forbidden")) << a[0];
  }

  // Another program holds ::1 on a port whose IPv4 side is free: that port
  // counts as taken, and its IPv4 side is left unbound.
  HeldPort v4_probe(false);
  const std::uint16_t squatted = v4_probe.port;
  ::close(v4_probe.fd);
  v4_probe.fd = -1;
  HeldPort squatter(false, true, squatted);
  ASSERT_TRUE(squatter.bound);
  HeldPort next_probe(false);
  const std::uint16_t next = next_probe.port;
  ::close(next_probe.fd);
  next_probe.fd = -1;
  auto h = serve_on({squatted, next});
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->port, next);
  EXPECT_TRUE(refused_on(squatted, false));
  EXPECT_FALSE(refused_on(next, true));
}

// Where the system has no IPv6 loopback (IPv6 off), the IPv4 side alone
// serves: only a ::1 that another program holds makes a port count as taken.
TEST(BridgeListener, WithoutAnIPv6LoopbackTheIPv4SideServesAlone) {
  KELP_REQUIRE_NETNS();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("nov6");
  lab.sysctl(ns, "net.ipv6.conf.lo.disable_ipv6", "1");
  test::NamespaceThread server(ns);
  test::NamespaceThread client(ns);
  auto handle = server.await(
      serve(std::string(kToken), std::vector<std::uint16_t>{0},
            OfferHandler([](Offer) -> Result<engine::DownloadId, std::string> { return engine::DownloadId(1); })));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const std::uint16_t port = handle->port;
  const std::string answer = client.call([port] {
    EXPECT_TRUE(refused_on(port, true));
    Client c(port);
    c.send(fmt::format("GET /v1/ping HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port));
    auto a = c.read_responses(1, 5s);
    return a.empty() ? std::string() : a[0];
  });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string s; rest >> s;) fields.push_back(s);
  // Fields 14 and 15 of the line (utime, stime); the rest starts at field 3.
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / ::sysconf(_SC_CLK_TCK);
}

TEST(BridgeAccept, OutOfDescriptorsNeitherSpinsNorStopsServing) {
#ifdef KELP_SANITIZED
  // UndefinedBehaviorSanitizer checks a dynamic type it has not seen through
  // a pipe; with no descriptor left that check fails on sound objects and
  // ends the child.
  GTEST_SKIP() << "needs a build without the sanitizers";
#endif
  test::ChildIo io;
  const test::PipedChild child = test::spawn_piped({KELP_BRIDGE_SERVE_CHILD, "2"}, io);
  const pid_t pid = child.pid;
  std::string line;
  char ch;
  while (::read(child.out, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(child.out);
  ASSERT_FALSE(line.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(line));

  // Two connections take the last descriptors; the others wait in the backlog
  // while accepting fails, until the first two time out idle.
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(port);
    clients.back().send(fmt::format("GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  }
  std::this_thread::sleep_for(500ms);
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  const double used = cpu_seconds(pid) - before;
  EXPECT_LT(used, 0.5) << "the accept loop spins";

  for (auto& c : clients) {
    auto a = c.read_responses(1, 20s);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].starts_with("HTTP/1.1 200 OK")) << a[0];
  }
  ::kill(pid, SIGKILL);
  test::wait_program(pid);
}

}  // namespace
}  // namespace kelp::bridge
