// A public start needs an address that is not local by the link's own rules
// yet reaches our server: a network namespace of the test's own, whose
// loopback also carries 203.0.113.7 (documentation range) and 192.168.1.10.

#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/http/request.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::Reply;
using test::TestServer;

// Runs `body` on a thread in a fresh network namespace (only that thread and
// the threads and programs it starts see it); the namespace goes with it.
void in_private_network(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
      test::TempDir dir("kelp-netns");
      for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                           {"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"},
                                           {"ip", "addr", "add", "192.168.1.10/32", "dev", "lo"}}) {
        if (test::run_program(cmd, dir / "ip.log") != 0) {
          throw std::runtime_error("ip failed: " + test::read_file(dir / "ip.log"));
        }
      }
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::string run_get(const std::string& link) {
  return test::run_io([&]() -> asio::awaitable<std::string> {
    std::optional<Connection> slot;
    const base::Url target = test::url(link);
    auto r = co_await send(slot, std::nullopt, target, test::loopback_options(), std::nullopt);
    co_return r ? fmt::format("{} {}", r->response.status, r->url.href()) : r.error().to_string();
  }());
}

TEST(LocalRedirect, RefusedFromAPublicStartFollowedFromAPrivateOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_private_network([] {
    TestServer::Options any;
    any.address = "0.0.0.0";
    TestServer server([](const HttpRequest&, Reply&) {}, any);
    const auto port = server.port();
    server.set_handler([port](const HttpRequest& req, Reply& r) {
      if (req.target == "/to-loopback") r.respond(302, {{"Location", fmt::format("http://127.0.0.1:{}/x", port)}});
      if (req.target == "/to-localhost") r.respond(302, {{"Location", fmt::format("http://localhost.:{}/x", port)}});
      if (req.target == "/to-link-local") r.respond(302, {{"Location", "http://[fe80::1]/x"}});
      if (req.target == "/to-mapped")
        r.respond(302, {{"Location", fmt::format("http://[::ffff:127.0.0.1]:{}/x", port)}});
      if (req.target == "/x") r.respond(200, {}, "local");
    });
    for (std::string path : {"/to-loopback", "/to-localhost", "/to-link-local", "/to-mapped"}) {
      EXPECT_EQ(run_get(server.url_with_host("203.0.113.7", path)),
                "unexpected response: refused a redirect to a local address")
          << path;
    }
    EXPECT_EQ(run_get(server.url_with_host("192.168.1.10", "/to-loopback")),
              fmt::format("200 http://127.0.0.1:{}/x", port));
    // The public start got its answer; nothing reached the local target.
    for (const auto& req : server.requests()) {
      if (req.target == "/x") EXPECT_EQ(req.header("host"), fmt::format("127.0.0.1:{}", port));
    }
    EXPECT_EQ(server.requests().size(), 6u);
  });
}

}  // namespace
}  // namespace kelp::engine
