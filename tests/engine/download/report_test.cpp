#include "engine/download/report.hpp"

#include <gtest/gtest.h>

#include "support/routes.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::route;
using test::RouteTraits;
using Clock = RouteState::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

RouteTable table_of(const RouteList& routes) {
  RouteTable t;
  refresh_routes(t, routes, JobConfig{}, false, t0);
  return t;
}

TickReading reading() {
  TickReading r;
  r.now = t0 + 60s;
  r.file_name = "f.bin";
  r.probe_size = 1000;
  r.running_tasks = 1;
  return r;
}

TEST(TickReport, Phase) {
  TickReading r = reading();
  RouteTable none;
  EXPECT_EQ(tick_report(none, r).phase, Phase::WaitingForNetwork);

  RouteTable t = table_of({route("a", t0), route("b", t0)});
  t.find("a")->streak = 1;
  t.find("b")->streak = 2;
  r.running_tasks = 0;
  EXPECT_EQ(tick_report(t, r).phase, Phase::Retrying);
  r.running_tasks = 1;
  EXPECT_EQ(tick_report(t, r).phase, Phase::Downloading);
  r.running_tasks = 0;
  t.find("b")->streak = 0;
  EXPECT_EQ(tick_report(t, r).phase, Phase::Downloading);
}

TEST(TickReport, FiguresRoutesAndMap) {
  RouteTable t = table_of({route("a", t0), route("b", t0)});
  RouteState& a = *t.find("a");
  a.last_bytes = 400;
  a.counters->active = 2;
  a.streak = 1;
  a.error = "connection reset";
  a.tuner.target = 50;  // above the ceiling: the report shows what the route may keep
  t.find("b")->tuner.target = 0;

  RangeSet written;
  written.insert(0, 500);
  TickReading r = reading();
  r.written = 500;
  r.written_ranges = &written;
  r.rate = 100;
  r.connections = 2;
  r.live_sources = 2;
  r.steals = 3;
  r.flush_ms = 12;
  r.notes = {"n"};
  const Snapshot s = tick_report(t, r);
  EXPECT_EQ(s.file_name, "f.bin");
  EXPECT_EQ(s.size, 1000u);
  EXPECT_EQ(s.done, 500u);
  EXPECT_EQ(s.eta_secs, 5.0);
  EXPECT_EQ(s.connections, 2u);
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.routes[0], (RouteStats{"a", "a label", 400, 0, 2, 32, Health::Retrying, "connection reset"}));
  EXPECT_EQ(s.routes[1], (RouteStats{"b", "b label", 0, 0, 0, 1, Health::Idle, std::nullopt}));
  ASSERT_EQ(s.map.size(), 256u);
  EXPECT_EQ(s.map.front(), 255);
  EXPECT_EQ(s.map.back(), 0);
  EXPECT_TRUE(s.resumable);
  EXPECT_EQ(s.sources, 2u);
  EXPECT_EQ(s.steals, 3u);
  EXPECT_EQ(s.flush_ms, 12u);
  EXPECT_EQ(s.notes, std::vector<std::string>{"n"});

  a.streak = 0;
  EXPECT_EQ(tick_report(t, r).routes[0].health, Health::Active);
}

// Bytes reach a route in bursts while its wire is steady: eight connections
// of a server that paces each by the second (a burst of 60 KiB a second
// each, all at the same moment, as connections started together do), and a
// route whose reads wait 400 ms every 2 s (a slow checkpoint) and then catch
// up. Ticked as the job ticks, every report from the third second on shows
// each route within 25 % of what its wire carries, and a total within 10 % of
// the route lines' sum.
TEST(TickReport, TheSpeedsFollowTheWireWhenBytesComeInBursts) {
  constexpr double kPaced = 8 * 61'440.0;
  constexpr double kSteady = 2'000'000.0;
  const auto paced = [](double t) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < 8; ++i) {
      const double phase = 0.1 + 0.001 * i;
      if (t >= phase) bytes += 61'440 * static_cast<std::uint64_t>(t - phase + 1);
    }
    return bytes;
  };
  const auto stalled = [](double t) {
    const double cycle = 2.0 * static_cast<int>(t / 2.0);
    const double arrived = t - cycle >= 1.6 ? cycle + 1.6 : t;
    return static_cast<std::uint64_t>(kSteady * arrived);
  };
  RouteTable t = table_of({route("a", t0), route("b", t0)});
  for (int tick = 1; tick <= 80; ++tick) {
    // Ticks come a little late, by up to 90 ms, as on a busy runtime.
    const int late_ms = 30 * (tick % 4);
    const double secs = 0.25 * tick + late_ms / 1000.0;
    TickFigures figures;
    figures.now = t0 + std::chrono::milliseconds(250 * tick + late_ms);
    t.find("a")->counters->bytes = paced(secs);
    t.find("b")->counters->bytes = stalled(secs);
    for (const std::string& id : t.order) route_step(*t.find(id), figures, [](RouteState&) {});
    if (secs < 3.0) continue;
    TickReading r = reading();
    r.now = figures.now;
    r.rate = reported_rate(t);
    const Snapshot s = tick_report(t, r);
    SCOPED_TRACE(secs);
    ASSERT_EQ(s.routes.size(), 2u);
    EXPECT_NEAR(s.routes[0].rate, kPaced, 0.25 * kPaced);
    EXPECT_NEAR(s.routes[1].rate, kSteady, 0.25 * kSteady);
    EXPECT_NEAR(s.rate, s.routes[0].rate + s.routes[1].rate, 0.1 * s.rate);
  }
}

TEST(TickReport, NoEtaOrMapWithoutAProbedSize) {
  RouteTable t = table_of({route("a", t0)});
  RangeSet written;
  written.insert(0, 700);
  TickReading r = reading();
  r.probe_size.reset();
  r.learned_size = 700;  // the single stream ended and told the size
  r.written = 700;
  r.written_ranges = &written;
  r.rate = 5000;
  r.single_stream = true;
  Snapshot s = tick_report(t, r);
  EXPECT_EQ(s.size, 700u);
  EXPECT_EQ(s.eta_secs, 0.0);
  EXPECT_TRUE(s.map.empty());
  EXPECT_FALSE(s.resumable);

  r.learned_size.reset();
  EXPECT_FALSE(tick_report(t, r).eta_secs);

  r = reading();
  r.rate = 1.0;  // at most a byte a second: no estimate
  EXPECT_FALSE(tick_report(t, r).eta_secs);
  r.written = 2000;  // more than the size: nothing left
  r.rate = 2.0;
  EXPECT_EQ(tick_report(t, r).eta_secs, 0.0);
}

TEST(TickReport, SharedUplink) {
  const RouteTraits one_router{.gateway = "192.168.1.1"};
  RouteTable t = table_of({route("wlan0", t0, one_router), route("eth0", t0, one_router), route("usb0", t0)});
  TickReading r = reading();
  r.routes_with_tasks = {"wlan0", "eth0", "usb0"};
  EXPECT_TRUE(tick_report(t, r).shared_uplink);
  r.routes_with_tasks = {"wlan0", "usb0"};
  EXPECT_FALSE(tick_report(t, r).shared_uplink);

  RouteTable apart =
      table_of({route("wlan0", t0, {.gateway = "192.168.1.1"}), route("eth0", t0, {.gateway = "10.0.0.1"})});
  r.routes_with_tasks = {"wlan0", "eth0"};
  EXPECT_FALSE(tick_report(apart, r).shared_uplink);
}

TEST(Verdict, RulesInOrder) {
  TickReading r = reading();
  {
    RouteTable t = table_of({route("a", t0)});
    EXPECT_EQ(decide_verdict(t, r), Verdict::Network);
    t.find("a")->tuner.grows = 2;
    EXPECT_EQ(decide_verdict(t, r), Verdict::ServerPerConnection);
    t.find("a")->tuner.ceiling = 5;
    EXPECT_EQ(decide_verdict(t, r), Verdict::ServerRefusing);
    t.find("a")->tuner.disk_limited_at = r.now - 19s;
    EXPECT_EQ(decide_verdict(t, r), Verdict::Disk);
    t.find("a")->tuner.disk_limited_at = r.now - 20s;
    EXPECT_EQ(decide_verdict(t, r), Verdict::ServerRefusing);
    t.find("a")->tuner.disk_limited_at = r.now + 1s;
    EXPECT_EQ(decide_verdict(t, r), Verdict::Disk);
    r.single_stream = true;
    EXPECT_EQ(decide_verdict(t, r), Verdict::ServerSingleStream);
    r.single_stream = false;
  }
  {
    // A global limit of 1 MB/s and two network limits of 400 KB/s: L is 800 KB/s.
    RouteTable t = table_of({route("a", t0, {.limit = 400'000}), route("b", t0, {.limit = 400'000})});
    r.global_limit = 1'000'000;
    r.rate = 700'000;
    EXPECT_EQ(decide_verdict(t, r), Verdict::UserLimit);
    r.rate = 600'000;
    EXPECT_EQ(decide_verdict(t, r), Verdict::Network);

    // The global limit alone, and the smaller of both.
    RouteTable free = table_of({route("a", t0)});
    r.rate = 850'000;
    EXPECT_EQ(decide_verdict(free, r), Verdict::UserLimit);
    r.global_limit = 500'000;
    r.rate = 700'000;
    EXPECT_EQ(decide_verdict(t, r), Verdict::UserLimit);
    r.global_limit = 0;
    EXPECT_EQ(decide_verdict(free, r), Verdict::Network);
  }
}

TEST(Verdict, LimitSumOverRoutes) {
  // Network limits per route (0 = none), the global limit, the job's rate, and the verdict.
  struct Case {
    std::vector<std::uint64_t> limits;
    std::uint64_t global;
    double rate;
    Verdict want;
  };
  const Case cases[] = {
      {{400'000, 400'000}, 0, 700'000, Verdict::UserLimit},
      {{400'000, 400'000}, 0, 600'000, Verdict::Network},
      // An unlimited route carries what the limited one cannot: no limit at all.
      {{400'000, 0}, 0, 400'000, Verdict::Network},
      {{0, 400'000}, 0, 5'000'000, Verdict::Network},
      // ... and with a global limit that one alone counts.
      {{400'000, 0}, 1'000'000, 500'000, Verdict::Network},
      {{400'000, 0}, 1'000'000, 900'000, Verdict::UserLimit},
      {{0, 0}, 0, 5'000'000, Verdict::Network},
  };
  for (const Case& c : cases) {
    RouteList list;
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      list.push_back(route(std::string(1, static_cast<char>('a' + i)), t0, {.limit = c.limits[i]}));
    }
    const RouteTable t = table_of(list);
    TickReading r = reading();
    r.global_limit = c.global;
    r.rate = c.rate;
    EXPECT_EQ(decide_verdict(t, r), c.want)
        << "limits " << c.limits[0] << "," << c.limits[1] << " global " << c.global << " rate " << c.rate;
  }
}

TEST(VerifyingReport, ShowsTheWholeFile) {
  auto link = test::url("https://example.com/x/y.iso");
  Snapshot s = verifying_report(new_snapshot(std::nullopt, link, Phase::Verifying, {"n"}), "y (1).iso", 4096, true);
  EXPECT_EQ(s.phase, Phase::Verifying);
  EXPECT_EQ(s.file_name, "y (1).iso");
  EXPECT_EQ(s.size, 4096u);
  EXPECT_EQ(s.done, 4096u);
  EXPECT_FALSE(s.resumable);
  EXPECT_EQ(s.notes, std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace kelp::engine
