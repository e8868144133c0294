// Downloads whose host names a silent name server never answers, beside
// downloads from a plain address: the process runs in a network and mount
// namespace of its own whose resolv.conf names a UDP socket that reads
// nothing, so every look-up waits out the resolver's full time-out (minutes).

// NewDownload requests name only the fields they set; the others default.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "engine/manager/default_options.hpp"
#include "engine/manager/manager.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;

// The resolver waits 30 s per try, five tries: far beyond every wait below.
constexpr std::string_view kSilentResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<ItemView> item(Manager& m, DownloadId id) {
  for (auto& v : m.list()) {
    if (v.record.id == id) return v;
  }
  return std::nullopt;
}

TEST(SilentNameServer, DownloadsFromAddressesFinishAndPauseWhileLookupsHang) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  // Before any thread exists, so that every thread of the process is inside.
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  test::TempDir dir("kelp-silent-dns");
  ASSERT_EQ(test::run_program({"ip", "link", "set", "lo", "up"}, dir / "ip.log"), 0) << test::read_file(dir / "ip.log");
  test::write_file(dir / "resolv.conf", kSilentResolvConf);
  ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);

  auto file = std::make_shared<test::Resource>(std::string(1 << 20, 'k'));
  test::TestServer server([file](const test::HttpRequest& req, test::Reply& r) {
    // The slow one runs long enough to be paused mid-way.
    test::serve_resource(req, r, *file, {.throttle = req.target == "/slow.bin" ? 65536u : 0u});
  });
  {
    base::Runtime rt(2);
    auto opened = Manager::open(rt.executor(), dir / "state", dir / "dl", default_manager_options());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    Manager& m = **opened;
    Settings s = m.settings();
    s.max_concurrent = 16;
    s.networks = Networks(Networks::System{});
    m.set_settings(s);

    std::vector<DownloadId> silent_ids;
    for (int i = 0; i < 12; ++i) {
      auto id = m.add(NewDownload{.urls = {fmt::format("http://host{}.kelp-silent.test/f.bin", i)}});
      ASSERT_TRUE(id.has_value());
      silent_ids.push_back(*id);
    }
    auto all_silent = [&](Status status) {
      return wait_until(
          [&] {
            return std::all_of(silent_ids.begin(), silent_ids.end(),
                               [&](DownloadId id) { return item(m, id)->record.status == status; });
          },
          60s);
    };
    ASSERT_TRUE(all_silent(Status::Running));

    auto fast = m.add(NewDownload{.urls = {server.url("/f.bin")}});
    auto slow = m.add(NewDownload{.urls = {server.url("/slow.bin")}});
    ASSERT_TRUE(fast && slow);
    EXPECT_TRUE(wait_until([&] { return item(m, *fast)->record.status == Status::Completed; }, 60s))
        << item(m, *fast)->record.done;
    ASSERT_TRUE(wait_until([&] { return item(m, *slow)->record.done > 0; }, 60s));
    m.pause(*slow);
    EXPECT_TRUE(wait_until([&] { return item(m, *slow)->record.status == Status::Paused; }, 60s));

    // All of it while every look-up still waited.
    for (auto id : silent_ids) EXPECT_EQ(item(m, id)->record.status, Status::Running) << id;
    for (auto id : silent_ids) m.pause(id);
    EXPECT_TRUE(all_silent(Status::Paused));
    EXPECT_FALSE(m.save_now());
  }
}

}  // namespace
}  // namespace kelp::engine
