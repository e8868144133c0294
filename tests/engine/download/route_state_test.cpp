#include "engine/download/route_state.hpp"

#include <gtest/gtest.h>

#include "support/routes.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::route;
using Clock = RouteState::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

net::BindTarget bind(std::string name, std::uint32_t index, const char* v4) {
  net::BindTarget b;
  b.name = std::move(name);
  b.index = index;
  b.ipv4 = boost::asio::ip::make_address_v4(v4);
  return b;
}

// Starts `step` would make, with the counters moved as a real start moves them.
std::uint64_t starts(RouteState& s, TickFigures& tick) {
  std::uint64_t n = 0;
  route_step(s, tick, [&](RouteState&) { ++n; });
  return n;
}

TEST(RouteState, InitialTargets) {
  struct Case {
    std::uint64_t initial, max_per_network;
    bool single;
    std::uint64_t target, max;
  };
  const Case cases[] = {
      {8, 32, false, 8, 32}, {8, 4, false, 2, 4}, {0, 32, false, 1, 32}, {8, 32, true, 1, 1}, {8, 0, false, 1, 1}};
  for (const Case& c : cases) {
    JobConfig config;
    config.initial_connections = c.initial;
    config.max_per_network = c.max_per_network;
    RouteState s(route("eth0", t0), config, c.single, t0);
    EXPECT_EQ(s.tuner.target, c.target) << c.initial << " " << c.max_per_network;
    EXPECT_EQ(s.tuner.max_connections, c.max);
    EXPECT_EQ(s.counters->allowed.load(), 1u);
    EXPECT_EQ(s.not_before, t0);
    EXPECT_EQ(s.meter.window(), 200ms);
  }
}

TEST(RouteTable, RoutesThatStartTogetherShareTheStartsConnections) {
  struct Case {
    std::uint64_t per_network;  // the setting
    std::size_t routes;
    std::uint64_t each;  // every route's first target
  };
  const Case cases[] = {
      {32, 1, 16}, {32, 2, 8}, {32, 3, 8},  // at least 8 each, a slow link among them or not
      {16, 1, 16}, {16, 2, 8},              // the bench's and a desktop's common setting
      {8, 2, 4},                            // a route of a few starts at half of them, as alone
      {4, 1, 2},
  };
  for (const Case& c : cases) {
    const JobConfig config = JobConfig::for_start(c.per_network, nullptr);
    RouteList routes;
    for (std::size_t i = 0; i < c.routes; ++i) routes.push_back(route("up" + std::to_string(i), t0));
    RouteTable table;
    refresh_routes(table, routes, config, false, t0);
    for (const Route& r : routes) {
      EXPECT_EQ(table.find(r.id)->tuner.target, c.each) << c.per_network << " per network, " << c.routes << " routes";
    }
  }
}

TEST(RouteTable, RefreshFollowsIdsAndBindTargets) {
  JobConfig config;
  RouteTable table;
  const RouteList first = {route("eth0", t0, {.bind = bind("eth0", 2, "10.0.0.2")}),
                           route("wlan0", t0, {.bind = bind("wlan0", 3, "10.1.0.2")})};
  EXPECT_TRUE(refresh_routes(table, first, config, false, t0).empty());
  EXPECT_EQ(table.order, (std::vector<std::string>{"eth0", "wlan0"}));
  table.find("eth0")->streak = 3;
  table.find("wlan0")->streak = 4;

  // A new label keeps the state; a new address replaces it; a missing id drops it.
  Route relabelled = route("wlan0", t0, {.bind = bind("wlan0", 3, "10.1.0.2")});
  relabelled.label = "Wi-Fi";
  auto gone =
      refresh_routes(table, {relabelled, route("usb0", t0), route("eth0", t0, {.bind = bind("eth0", 2, "10.0.0.9")})},
                     config, false, t0 + 1s);
  EXPECT_EQ(gone, (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(table.order, (std::vector<std::string>{"wlan0", "usb0", "eth0"}));
  EXPECT_EQ(table.find("eth0")->streak, 0u);
  EXPECT_EQ(table.find("eth0")->counters->route.bind->ipv4->to_string(), "10.0.0.9");
  EXPECT_EQ(table.find("wlan0")->streak, 4u);
  ASSERT_NE(table.find_bind(std::nullopt), nullptr);
  EXPECT_EQ(table.find_bind(std::nullopt)->counters->route.id, "usb0");

  gone = refresh_routes(table, {}, config, false, t0 + 2s);
  EXPECT_EQ(gone.size(), 3u);
  EXPECT_TRUE(table.states.empty());
  EXPECT_TRUE(table.order.empty());
}

TEST(RouteStep, StartsBoundedByTargetWantedAndCap) {
  JobConfig config;
  config.initial_connections = 8;
  RouteTable table;
  refresh_routes(table, {route("a", t0), route("b", t0), route("c", t0)}, config, false, t0);

  // Each route's target is 8; the first route in the list is served first.
  TickFigures tick{t0, 0, 20, 0, 64, false, 0};
  std::vector<std::uint64_t> made;
  for (const auto& id : table.order) made.push_back(starts(*table.find(id), tick));
  EXPECT_EQ(made, (std::vector<std::uint64_t>{8, 8, 4}));
  EXPECT_EQ(tick.wanted, 0u);
  EXPECT_EQ(tick.in_use, 20u);
  EXPECT_EQ(table.find("c")->counters->active.load(), 4u);
  EXPECT_EQ(table.find("a")->counters->allowed.load(), 8u);

  // The cap bounds the total.
  RouteTable other;
  refresh_routes(other, {route("a", t0)}, config, false, t0);
  TickFigures capped{t0, 0, 100, 61, 64, false, 0};
  EXPECT_EQ(starts(*other.find("a"), capped), 3u);
  EXPECT_EQ(capped.in_use, 64u);
}

// A network limit of 512 KiB/s needs two connections, whatever the tuner's
// target; lifted, the target rules again.
TEST(RouteStep, ANetworkLimitBoundsTheConnections) {
  JobConfig config;
  config.initial_connections = 8;
  RouteTable table;
  refresh_routes(table, {route("a", t0, {.limit = 512 << 10})}, config, false, t0);
  RouteState& a = *table.find("a");
  TickFigures tick{t0, 0, 20, 0, 64, false, 0};
  EXPECT_EQ(starts(a, tick), 2u);
  EXPECT_EQ(a.counters->allowed.load(), 2u);
  a.counters->route.limiter->set_rate(0);
  TickFigures lifted{t0, 0, 20, 2, 64, false, 0};
  EXPECT_EQ(starts(a, lifted), 6u);
  EXPECT_EQ(a.counters->allowed.load(), 8u);
}

TEST(RouteStep, FailingRouteKeepsOneUntilAFreshByte) {
  JobConfig config;
  config.initial_connections = 8;
  RouteState s(route("a", t0), config, false, t0);
  s.streak = 2;
  s.error = "connection reset";
  s.last_failure = t0;
  s.bytes_at_failure = 0;
  s.not_before = t0 + 1s;

  TickFigures early{t0 + 500ms, 0, 10, 0, 64, false, 0};
  EXPECT_EQ(starts(s, early), 0u);  // still backing off
  TickFigures later{t0 + 1s, 0, 10, 0, 64, false, 0};
  EXPECT_EQ(starts(s, later), 1u);
  TickFigures again{t0 + 1250ms, 0, 10, 1, 64, false, 0};
  EXPECT_EQ(starts(s, again), 0u);  // one is running already
  EXPECT_EQ(s.streak, 2u);

  // A byte after the failure clears the streak; the route fills up at once.
  s.counters->bytes = 5000;
  TickFigures fresh{t0 + 1500ms, 0, 10, 1, 64, false, 0};
  EXPECT_EQ(starts(s, fresh), 7u);
  EXPECT_EQ(s.streak, 0u);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.last_bytes, 5000u);
}

TEST(RouteStep, NearALimitHoldsGrowth) {
  JobConfig config;
  // 130,000 bytes in a 200 ms window: 650 KB/s against a 1 MB/s network limit.
  RouteState s(route("a", t0, {.limit = 1'000'000}), config, false, t0);
  s.counters->bytes = 130'000;
  TickFigures tick{t0 + 200ms, 650'000, 0, 0, 64, false, 0};
  starts(s, tick);
  EXPECT_EQ(s.grow_hold_until, t0 + 200ms + 3s);

  // Without a network limit, the global limit is compared with the job's rate.
  RouteState g(route("b", t0), config, false, t0);
  TickFigures below{t0 + 200ms, 590'000, 0, 0, 64, false, 1'000'000};
  starts(g, below);
  EXPECT_EQ(g.grow_hold_until, t0);
  TickFigures above{t0 + 400ms, 610'000, 0, 0, 64, false, 1'000'000};
  starts(g, above);
  EXPECT_EQ(g.grow_hold_until, t0 + 400ms + 3s);

  // A network limit far away leaves the global limit to decide.
  RouteState far(route("c", t0, {.limit = 100'000'000}), config, false, t0);
  far.counters->bytes = 130'000;
  TickFigures global_near{t0 + 200ms, 650'000, 0, 0, 64, false, 1'000'000};
  starts(far, global_near);
  EXPECT_EQ(far.grow_hold_until, t0 + 200ms + 3s);
}

TEST(RouteStep, DiskLimitedTickHalvesTheTarget) {
  JobConfig config;
  RouteState s(route("a", t0), config, false, t0);
  TickFigures tick{t0 + 250ms, 0, 0, 0, 64, true, 0};
  starts(s, tick);
  EXPECT_EQ(s.tuner.target, 8u);  // half of the 16 it started with
  EXPECT_TRUE(s.tuner.holding);
  EXPECT_EQ(s.tuner.disk_limited_at, t0 + 250ms);
  EXPECT_EQ(s.counters->allowed.load(), 8u);
}

TEST(PickSource, FewestActiveAliveFirstOnTie) {
  auto link = test::url("https://example.com/f");
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = 0; i < 3; ++i)
    sources.push_back(std::make_unique<Source>(link, link, std::nullopt, std::nullopt, false));
  std::vector<std::size_t> picks;
  for (int i = 0; i < 6; ++i) {
    std::size_t p = pick_source(sources);
    sources[p]->active += 1;
    picks.push_back(p);
  }
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
  sources[1]->dead = true;
  sources[2]->active = 0;
  sources[0]->active = 0;
  EXPECT_EQ(pick_source(sources), 0u);
  sources[0]->active = 1;
  EXPECT_EQ(pick_source(sources), 2u);
  sources[0]->dead = true;
  sources[2]->dead = true;
  EXPECT_EQ(pick_source(sources), 0u);
}

}  // namespace
}  // namespace kelp::engine
