// A speed limit holds on the wire, not only in the program's reads: the bytes
// the server sends, counted on its ends of both uplinks, follow the limit
// from the second second on, and hardly exceed the file (bytes a socket took
// in far ahead of the limit are lost when their range moves to another
// connection). A network's limit holds too while the route list is the
// system default over that one uplink, and across rebuilds of the list as an
// uplink goes down or comes up mid-download; and over the system default
// with both uplinks holding a default route, as the limit of the one the
// kernel sends the traffic by.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_job.hpp"
#include "engine/storage/checksum.hpp"
#include "support/bytes.hpp"
#include "support/nginx.hpp"
#include "support/routes.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::completed;
using test::random_bytes;
using Clock = std::chrono::steady_clock;

// The bytes of TCP payload the calling thread's namespace sent out of `devs`:
// the devices' byte counters less 66 bytes of Ethernet, IP and TCP headers
// (with timestamps) for each packet.
std::uint64_t payload_sent(const std::vector<std::string>& devs) {
  // /proc/thread-self follows the thread's namespace; /proc/self and sysfs
  // do not.
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (std::find(devs.begin(), devs.end(), name) == devs.end()) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[10] = {};
    for (auto& x : v) fields >> x;
    const std::uint64_t bytes = v[8];
    const std::uint64_t packets = v[9];
    total += bytes > 66 * packets ? bytes - 66 * packets : 0;
  }
  return total;
}

struct Sample {
  double secs;
  std::uint64_t bytes;
};

class SpeedLimitOnTheWire : public test::ClientJob {
 protected:
  // Samples what the server has sent every 100 ms until stopped.
  std::jthread sample_server(std::vector<Sample>& samples) {
    return std::jthread([this, &samples](std::stop_token stop) {
      const auto start = Clock::now();
      while (!stop.stop_requested()) {
        const std::uint64_t bytes = in_server_->call([] { return payload_sent({"s0", "s1"}); });
        samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), bytes});
        std::this_thread::sleep_for(100ms);
      }
    });
  }
};

std::string show(const std::vector<Sample>& samples) {
  std::string out;
  for (std::size_t i = 0; i < samples.size(); i += 5) {
    out += fmt::format(" {:.1f}s:{}k", samples[i].secs, samples[i].bytes >> 10);
  }
  return out;
}

TEST_F(SpeedLimitOnTheWire, TheServerSendsAtTheLimitAndHardlyMoreThanTheFile) {
  constexpr std::uint64_t kLimit = 2 << 20;
  // Large enough that the few steals of the end, each losing what its
  // connection had in its buffers, weigh little against the file.
  constexpr std::size_t kSize = 32 << 20;
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir root("kelp-served");
  const std::string data = random_bytes(kSize, 31);
  test::write_file(root / "file.bin", data);
  auto nginx = in_server_->call([&] { return std::make_unique<test::NginxServer>(root.path(), nullptr, kServer); });
  ASSERT_EQ(routes_->borrow().size(), 2u) << "Auto mode binds both uplinks";

  struct Case {
    const char* name;
    bool global;  // else a limit on each network, half the limit each
  };
  const Case cases[] = {{"global limit", true}, {"network limits", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots_.clear();
    JobConfig config;
    if (c.global) {
      config.limiter = std::make_shared<RateLimiter>(kLimit);
      registry_->get("up0")->set_rate(0);
      registry_->get("up1")->set_rate(0);
    } else {
      registry_->get("up0")->set_rate(kLimit / 2);
      registry_->get("up1")->set_rate(kLimit / 2);
    }
    const std::uint64_t before = in_server_->call([] { return payload_sent({"s0", "s1"}); });
    std::vector<Sample> samples;
    JobResult result;
    {
      auto sampler = sample_server(samples);
      result = run(request_for(nginx->url("/file.bin")), config);
    }
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << test::describe(result);
    EXPECT_TRUE(test::read_file(done->path) == data);
    std::filesystem::remove(done->path);

    for (auto& s : samples) s.bytes = s.bytes > before ? s.bytes - before : 0;
    ASSERT_FALSE(samples.empty());
    const std::uint64_t sent = samples.back().bytes;
    const auto reports = test::loop_reports(snapshots_.all());
    const std::uint64_t steals = reports.empty() ? 0 : reports.back().steals;
    EXPECT_LE(sent, kSize + kSize / 20) << "the server sent " << sent << " bytes for " << kSize << " (" << steals
                                        << " steals)" << show(samples) << test::describe(reports);

    // From the second second after the first byte to the last byte sent.
    std::size_t first = 0;
    while (first < samples.size() && samples[first].bytes == 0) ++first;
    ASSERT_LT(first, samples.size());
    std::size_t from = first;
    while (from < samples.size() && samples[from].secs < samples[first].secs + 1.0) ++from;
    std::size_t last = samples.size() - 1;
    while (last > from && samples[last - 1].bytes == samples.back().bytes) --last;
    ASSERT_GT(last, from) << "every byte was sent within the first second" << show(samples);
    const double rate =
        static_cast<double>(samples[last].bytes - samples[from].bytes) / (samples[last].secs - samples[from].secs);
    EXPECT_GT(rate, 0.9 * kLimit) << show(samples);
    EXPECT_LT(rate, 1.1 * kLimit) << show(samples);
  }
}

// The bytes per second the server sent to its last new sample, from `from`
// seconds on but not before a second after its first byte; nothing when that
// spans less than a second.
std::optional<double> sent_rate(const std::vector<Sample>& samples, double from) {
  if (samples.empty()) return std::nullopt;
  std::size_t first = 0;
  while (first < samples.size() && samples[first].bytes == samples.front().bytes) ++first;
  if (first >= samples.size()) return std::nullopt;
  from = std::max(from, samples[first].secs + 1.0);
  while (first < samples.size() && samples[first].secs < from) ++first;
  if (first >= samples.size()) return std::nullopt;
  std::size_t last = samples.size() - 1;
  while (last > first && samples[last - 1].bytes == samples.back().bytes) --last;
  const double span = samples[last].secs - samples[first].secs;
  if (span < 1.0) return std::nullopt;
  return static_cast<double>(samples[last].bytes - samples[first].bytes) / span;
}

TEST_F(SpeedLimitOnTheWire, ANetworksLimitHoldsOverTheSystemDefaultAndAsUplinksComeAndGo) {
  constexpr std::uint64_t kLimit = 1 << 20;
  constexpr std::size_t kSize = 8 << 20;
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir root("kelp-served");
  const std::string data = random_bytes(kSize, 32);
  test::write_file(root / "file.bin", data);
  auto nginx = in_server_->call([&] { return std::make_unique<test::NginxServer>(root.path(), nullptr, kServer); });
  const std::vector<std::string> both = {"up0", "up1"};
  const std::vector<std::string> system_default = {"default"};
  auto wait_routes = [&](const std::vector<std::string>& ids) {
    const auto deadline = Clock::now() + 30s;
    while (test::route_ids(routes_->borrow()) != ids && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return test::route_ids(routes_->borrow()) == ids;
  };
  // Taking a link down drops its routes: they come back with it.
  auto set_up1 = [&](bool up) {
    if (!up) {
      lab->ip(client, {"link", "set", "up1", "down"});
      return;
    }
    lab->ip(client, {"link", "set", "up1", "up"});
    lab->wait_until_running(client, "up1");
    lab->ip(client, {"route", "add", "default", "via", "10.72.0.1", "dev", "up1", "metric", "200"});
  };

  // With up1 down, up0 is the one uplink: Auto takes the system default, and
  // its bytes leave by up0.
  struct Case {
    const char* name;
    std::vector<const char*> limited;  // route ids limited to kLimit
    bool up1_at_start;
    std::optional<bool> up1_later;  // set an eighth into the download
  };
  const Case cases[] = {
      {"up0's limit over the system default", {"up0"}, false, std::nullopt},
      {"up0's and up1's limits, up1 going down", {"up0", "up1"}, true, false},
      {"the system default's limit, up1 coming up", {"default"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* id : {"up0", "up1", "default"}) registry_->get(id)->set_rate(0);
    for (const char* id : c.limited) registry_->get(id)->set_rate(kLimit);
    if (!c.up1_at_start) set_up1(false);
    ASSERT_TRUE(wait_routes(c.up1_at_start ? both : system_default));
    snapshots_.clear();
    std::vector<Sample> samples;
    std::atomic<double> changed_at{0.0};
    const auto start = Clock::now();
    JobResult result;
    {
      auto sampler = sample_server(samples);
      std::jthread change([&] {
        if (!c.up1_later) return;
        // Early: what the job reports done trails what the server has sent by
        // the batches being filled and the sockets' buffers (megabytes over
        // 32 connections at this pace), and enough must be left after the
        // change to measure a rate over.
        const bool going = snapshots_.wait_for([&](const Snapshot& s) { return s.done >= kSize / 8; });
        if (!going) return;
        try {
          set_up1(*c.up1_later);
          changed_at = std::chrono::duration<double>(Clock::now() - start).count();
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
      result = run(request_for(nginx->url("/file.bin")), JobConfig{});
    }
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << test::describe(result);
    EXPECT_TRUE(test::read_file(done->path) == data);
    std::filesystem::remove(done->path);
    if (c.up1_later) EXPECT_TRUE(wait_routes(*c.up1_later ? both : system_default));
    // From a second after the rebuild on (the route watch settles first);
    // never faster than the limit, which a slow machine cannot break.
    const auto rate = sent_rate(samples, c.up1_later ? changed_at.load() + 1.0 : 0.0);
    ASSERT_TRUE(rate) << "too little was left after the change" << show(samples);
    EXPECT_LT(*rate, 1.15 * kLimit) << show(samples) << test::describe(test::loop_reports(snapshots_.all()));
    if (!c.up1_later.value_or(c.up1_at_start)) set_up1(true);
    ASSERT_TRUE(wait_routes(both));
  }
}

// Both uplinks hold a default route and the kernel chooses between them:
// each connection obeys the limit of the adapter it leaves by, whichever the
// routing table prefers. The limit is far below what the veths carry, so a
// limit not applied shows whatever the machine's speed.
class SystemDefaultOverTwoUplinks : public SpeedLimitOnTheWire {
 protected:
  SystemDefaultOverTwoUplinks() { networks_ = Networks::System{}; }
};

TEST_F(SystemDefaultOverTwoUplinks, TheLimitOfTheAdapterTheTrafficLeavesByHolds) {
  constexpr std::uint64_t kLimit = 4 << 20;
  // From the second second on, as over a bound route: the sockets' buffers
  // are sized for the adapter's limit from the first connection, so they take
  // in no megabytes ahead of it.
  constexpr std::size_t kSize = 48 << 20;
  constexpr double kFrom = 1.0;
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir root("kelp-served");
  const std::string data = random_bytes(kSize, 33);
  test::write_file(root / "file.bin", data);
  auto nginx = in_server_->call([&] { return std::make_unique<test::NginxServer>(root.path(), nullptr, kServer); });
  ASSERT_EQ(test::route_ids(routes_->borrow()), std::vector<std::string>{"default"});

  struct Case {
    const char* name;
    const char* preferred;  // the uplink whose default route wins
    const char* served_by;  // the server's end of it
  };
  const Case cases[] = {{"up0 preferred", "up0", "s0"}, {"up1 preferred", "up1", "s1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool up1 = std::string_view(c.preferred) == "up1";
    // A route of a lower metric than both wins; up0's already does.
    if (up1) lab->ip(client, {"route", "add", "default", "via", "10.72.0.1", "dev", "up1", "metric", "50"});
    for (const char* id : {"up0", "up1", "default"}) registry_->get(id)->set_rate(0);
    registry_->get(c.preferred)->set_rate(kLimit);
    snapshots_.clear();
    const std::uint64_t before = in_server_->call([&] { return payload_sent({c.served_by}); });
    const std::uint64_t before_all = in_server_->call([] { return payload_sent({"s0", "s1"}); });
    std::vector<Sample> samples;
    JobResult result;
    {
      auto sampler = sample_server(samples);
      result = run(request_for(nginx->url("/file.bin")), JobConfig{});
    }
    const std::uint64_t by_preferred = in_server_->call([&] { return payload_sent({c.served_by}); }) - before;
    if (up1) lab->ip(client, {"route", "del", "default", "via", "10.72.0.1", "dev", "up1", "metric", "50"});
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << test::describe(result);
    EXPECT_TRUE(test::read_file(done->path) == data);
    std::filesystem::remove(done->path);
    EXPECT_GE(by_preferred, kSize) << "the download did not leave by " << c.preferred;
    for (auto& s : samples) s.bytes = s.bytes > before_all ? s.bytes - before_all : 0;
    // Over the system default a connection learns its adapter's buffer only
    // once connected, so the opening second brings a little more than over a
    // bound route; an unlimited buffer brought a quarter more than the file.
    EXPECT_LE(samples.back().bytes, kSize + kSize / 10)
        << "the server sent " << samples.back().bytes << " bytes for " << kSize << show(samples);
    const auto rate = sent_rate(samples, kFrom);
    ASSERT_TRUE(rate) << show(samples);
    EXPECT_LT(*rate, 1.1 * kLimit) << show(samples) << test::describe(test::loop_reports(snapshots_.all()));
  }
}

}  // namespace
}  // namespace kelp::engine
