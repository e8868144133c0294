// start_backend end to end: the real manager and download job, a real client
// over TCP, nginx serving the offered files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../client.hpp"
#include "base/async/runtime.hpp"
#include "bridge/backend.hpp"
#include "bridge/request_handler.hpp"
#include "bridge/token.hpp"
#include "engine/manager/seal.hpp"
#include "engine/manager/state_file.hpp"
#include "support/backend_root.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using test::Client;

// Drives start_backend through its public face: a test sends HTTP requests over loopback, then
// checks the manager's list, the saved state file and the downloaded files. SetUp prepares the
// served files, the state folder and the token, but starts nothing, so a test can first set the
// autostart flag or hold ports and then call start(). From then on port() and post() read the
// running bridge and need it to be present. Offers go in through post(), and wait_ended() polls
// the manager until the downloads they started are over.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, but TearDown still does,
    // with both halves of backend_ empty.
    if (!root_.serve()) GTEST_SKIP() << "nginx is not installed";
    state_ = *engine::open_state_dir(root_ / "state");
    token_ = *load_or_create_token(*state_);
  }
  void TearDown() override {
    // The fixture gives up its manager before the bridge, and both while rt_ is still alive.
    backend_.manager.reset();
    backend_.bridge.reset();
  }

  // Port 0 lets the system pick a free port, which port() then reports, so tests do not collide on
  // a fixed one. The autostart flag is handed over as a shared pointer: a test may flip it after
  // the start and later offers follow it.
  void start(std::vector<std::uint16_t> ports = {0}) {
    auto r = base::block_on(rt_, start_backend(state_, root_ / "dl", autostart_, token_, root_.options(ports)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    backend_ = std::move(*r);
  }
  std::uint16_t port() const { return backend_.bridge->port; }

  // Opens a fresh connection for each call, so two threads may post at once. `authorization` is
  // the whole header value, scheme included. Returns head and body together, or an empty string
  // when no answer came.
  std::string post(std::string_view body, std::string_view authorization) {
    Client c(port());
    c.send(
        fmt::format("POST /v1/offer HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                    port(), authorization, body.size(), body));
    auto a = c.read_responses(1);
    return a.empty() ? std::string() : a[0];
  }
  std::string bearer() const { return "Bearer " + token_; }

  // Waits until every item has ended; their views.
  std::vector<engine::ItemView> wait_ended(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto views = backend_.manager->list();
      std::size_t ended = 0;
      for (const auto& v : views) {
        if (v.record.status == engine::Status::Completed || v.record.status == engine::Status::Failed) ++ended;
      }
      // Both counts matter: with two items expected, one listed and completed is not yet the end.
      // Failed items count as ended, so a caller sees their error without waiting out the minute.
      // Past the deadline the views come back as they are, so callers check size and status
      // themselves.
      if ((views.size() == count && ended == count) || std::chrono::steady_clock::now() > deadline) return views;
      std::this_thread::sleep_for(50ms);
    }
  }

  kelp::test::BackendRoot root_{"kelp-backend", kelp::test::random_bytes(3 << 20, 11)};
  std::shared_ptr<const engine::StateDir> state_;
  std::string token_;
  AutostartFlag autostart_ = std::make_shared<std::atomic<bool>>(false);
  // Declared before backend_, so it is destroyed after it.
  base::Runtime rt_{4};
  bridge::Backend backend_;
};

TEST_F(Backend, PingOffersAndDownloads) {
  start();
  ASSERT_TRUE(backend_.bridge.has_value());

  // The ping's proof is the HMAC of our nonce under the shared token.
  {
    Client c(port());
    c.send(
        fmt::format("GET /v1/ping?nonce=00112233445566778899 HTTP/1.1\r\nHost: localhost:{}\r\n"
                    "Authorization: {}\r\n\r\n",
                    port(), bearer()));
    auto a = c.read_responses(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(test::body_of(a[0]), fmt::format(R"({{"app":"kelp","paired":true,"proof":"{}","version":"0.1.0"}})",
                                               sign_hmac(token_, "00112233445566778899")));
  }

  // A signed offer, paused: its browser headers kept, the cookie sealed.
  const std::string link = root_.link();
  // Built once and used twice: the signature covers these exact bytes, time stamp included, so the
  // body sent must be the same string.
  const std::string body = fmt::format(
      R"({{"url":"{}","referrer":"https://example.com/page","cookie":"sid=secret","user_agent":"Browser/1","ts":{}}})",
      link, unix_millis_now());
  EXPECT_EQ(test::body_of(post(body, "Kelp-HMAC " + sign_hmac(token_, body))), R"({"id":1})");
  // Has the list written out now, so that the file read next holds the offer.
  ASSERT_FALSE(backend_.manager->save_now());
  auto saved = engine::read_saved(kelp::test::read_file(root_ / "state" / "downloads.json"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->items.size(), 1u);
  const auto& rec = saved->items[0];
  // Paused because the autostart flag is still false at this point.
  EXPECT_EQ(rec.status, engine::Status::Paused);
  EXPECT_EQ(rec.headers, (engine::Headers{{"Referer", "https://example.com/page"}, {"User-Agent", "Browser/1"}}));
  ASSERT_TRUE(rec.sealed_headers.has_value());
  EXPECT_EQ(kelp::test::read_file(root_ / "state" / "downloads.json").find("sid=secret"), std::string::npos);
  EXPECT_EQ(*engine::unseal_headers(*rec.sealed_headers, root_ / "key"), (engine::Headers{{"Cookie", "sid=secret"}}));

  // Autostart on: two offers at once on two connections, both fetched.
  autostart_->store(true);
  // Item 1 is paused and would never end; left in the list, it would keep wait_ended(2) from
  // seeing exactly two items.
  backend_.manager->remove(engine::DownloadId(1), false);
  std::string a1, a2;
  std::thread t1([&] { a1 = post(fmt::format(R"({{"url":"{}","file_name":"one.bin"}})", link), bearer()); });
  std::thread t2([&] { a2 = post(fmt::format(R"({{"url":"{}","file_name":"two.bin"}})", link), bearer()); });
  t1.join();
  t2.join();
  // Either thread may reach the manager first, so both orders pass. The ids must still differ, and
  // the removed item's id 1 is not given out again.
  EXPECT_TRUE((test::body_of(a1) == R"({"id":2})" && test::body_of(a2) == R"({"id":3})") ||
              (test::body_of(a1) == R"({"id":3})" && test::body_of(a2) == R"({"id":2})"))
      << a1 << a2;
  auto views = wait_ended(2);
  ASSERT_EQ(views.size(), 2u);
  for (const auto& v : views) {
    ASSERT_EQ(v.record.status, engine::Status::Completed) << v.record.error.value_or("");
    ASSERT_TRUE(v.record.path.has_value());
    EXPECT_EQ(kelp::test::sha256_hex(kelp::test::read_file(*v.record.path)), kelp::test::sha256_hex(root_.content()));
  }
}

TEST_F(Backend, OfferedFileNamesEndInsideTheDownloadFolder) {
  autostart_->store(true);
  start();
  const std::string link = root_.link();
  const std::vector<std::string> names = {R"(../../x)",    "a/b", ".", "..", R"(n\u0000ul)", R"(c\u0001t\u001fl\u007f)",
                                          R"(/etc/passwd)"};
  for (const auto& name : names) {
    const std::string body = fmt::format(R"({{"url":"{}","file_name":"{}"}})", link, name);
    // Such a name does not get the offer refused: each one is given an id, and the checks below
    // look at where its file ended up.
    EXPECT_TRUE(test::body_of(post(body, bearer())).starts_with(R"({"id":)")) << name;
  }
  auto views = wait_ended(names.size());
  ASSERT_EQ(views.size(), names.size());
  const auto dl = std::filesystem::canonical(root_ / "dl");
  for (const auto& v : views) {
    ASSERT_EQ(v.record.status, engine::Status::Completed) << v.record.error.value_or("");
    ASSERT_TRUE(v.record.path.has_value());
    // Comparing the direct parent also rules out a subfolder: "a/b" may not end up as dl/a/b.
    // canonical() resolves links first, so both sides name real places.
    EXPECT_EQ(std::filesystem::canonical(*v.record.path).parent_path(), dl) << v.record.path->string();
    const std::string leaf = v.record.path->filename().string();
    // Without the cast, a signed char would make UTF-8 bytes look like control characters: 0xC3
    // would be -61, which is below 0x20.
    EXPECT_TRUE(std::none_of(leaf.begin(), leaf.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << leaf;
  }
  // Nothing landed beside the download folder.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) top.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the exact comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dl", "state", "www"}));
}

TEST_F(Backend, AllPortsHeldLeavesTheBridgeOff) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    // This constructor opens, binds and listens at once, so io never has to run. The acceptors
    // stay in `held` to the end of the test, which keeps all three ports taken.
    auto a = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    ports.push_back(a->local_endpoint().port());
    held.push_back(std::move(a));
  }
  start(ports);
  // start() has already asserted success: having no port is not an error of the backend, which
  // comes up with a working manager and an empty bridge.
  EXPECT_FALSE(backend_.bridge.has_value());
  ASSERT_NE(backend_.manager, nullptr);
  EXPECT_TRUE(backend_.manager->list().empty());
}

TEST_F(Backend, ManagerThatCannotOpenTouchesNoPort) {
  // Another process holds the state folder.
  auto held = engine::lock_state_dir(*state_);
  ASSERT_TRUE(held);
  boost::asio::io_context io;
  // Borrows a free port number and releases it again. Port 0 would not do here, as the test must
  // know which port to try afterwards.
  boost::asio::ip::tcp::acceptor probe(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  // Called directly because start() asserts success, and here the start has to fail while `held`
  // keeps the lock.
  auto r = base::block_on(rt_, start_backend(state_, root_ / "dl", autostart_, token_, root_.options({port})));
  ASSERT_TRUE(r.has_error());
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  // A refused connection shows that nobody listens there; a bridge left running by the failed
  // start would have accepted it.
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// The only test on the program's own ports.
TEST_F(Backend, ProgramPortHeldMovesTheBridgeToTheNext) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(boost::asio::ip::tcp::v4(), ec);
  // As a program might set it; the port is still its own while it listens.
  other.set_option(boost::asio::socket_base::reuse_address(true), ec);
  other.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), BRIDGE_PORTS[0]), ec);
  // Each call above overwrites ec, so this sees the result of the bind alone.
  if (ec) GTEST_SKIP() << "port 47610 is taken on this machine: " << ec.message();
  other.listen(8, ec);
  ASSERT_FALSE(ec);
  start(std::vector<std::uint16_t>(BRIDGE_PORTS.begin(), BRIDGE_PORTS.end()));
  ASSERT_TRUE(backend_.bridge.has_value());
  // Expects exactly the second port of the list, so that one has to be free on the machine too.
  EXPECT_EQ(backend_.bridge->port, BRIDGE_PORTS[1]);
  Client c(port());
  c.send(fmt::format("GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", BRIDGE_PORTS[1]));
  auto a = c.read_responses(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].starts_with("HTTP/1.1 200 OK")) << a[0];
}

}  // namespace
}  // namespace kelp::bridge
