#include "engine/download/loop_rules.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;

TEST(WantedConnections, Table) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t todo, min_piece, splittable;
    double rate;
    std::uint64_t rest, want;
  };
  const Case cases[] = {
      {10 * MiB, MiB, 3, 0, 0, 10},         {10 * MiB + 1, MiB, 3, 0, 0, 11},
      {2048 * MiB, MiB, 3, 0, 0, 1024},     {5, 0, 0, 0, 0, 5},  // a min_piece of 0 counts as 1
      {0, MiB, 4, 1'000'000, 1'000'000, 0},                      // the slots end within a second
      {0, MiB, 4, 500'000, 1'000'000, 4},                        // two seconds left: split them
      {0, MiB, 4, 0, 1'000'000, 4},                              // no rate yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wanted_connections(c.todo, c.min_piece, c.splittable, c.rate, c.rest), c.want) << c.todo;
  }
}

TEST(DiskStreak, FourFullTicksInARow) {
  DiskStreak d;
  std::vector<bool> got;
  for (int i = 0; i < 9; ++i) got.push_back(d.disk_limited(5));  // 59 of 64 taken
  EXPECT_EQ(got, (std::vector<bool>{false, false, false, true, false, false, false, true, false}));
  DiskStreak e;
  e.disk_limited(5);
  e.disk_limited(5);
  e.disk_limited(7);  // 57 of 64: below 90 %, the count starts over
  e.disk_limited(5);
  e.disk_limited(5);
  EXPECT_FALSE(e.disk_limited(5));
  EXPECT_TRUE(e.disk_limited(5));
}

// Under a shared budget a slow disk shows as reads waiting for bytes while
// the writer still has batches queued; reads waiting beside an empty queue
// (the bytes are held by slow connections, not by writes) are no sign of it.
TEST(DiskStreak, ReadsWaitingForBudgetCountWhileTheWriterHasWorkQueued) {
  struct Case {
    std::uint64_t free_slots;
    bool budget_waits;
    bool limited_at_fourth;
  };
  const Case cases[] = {
      {60, true, true},    // 4 batches queued, reads waiting for budget
      {63, true, true},    // one
      {64, true, false},   // nothing queued: the disk keeps up
      {60, false, false},  // queued, but nobody waits: no budget shortage
      {5, false, true},    // a full queue needs no budget
  };
  for (const Case& c : cases) {
    DiskStreak d;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.disk_limited(c.free_slots, c.budget_waits)) << c.free_slots;
    EXPECT_EQ(d.disk_limited(c.free_slots, c.budget_waits), c.limited_at_fourth) << c.free_slots << c.budget_waits;
  }
}

TEST(Checkpoint, IntervalAndMillis) {
  EXPECT_EQ(checkpoint_interval(500ms, 200ms), 1s);
  EXPECT_EQ(checkpoint_interval(500ms, 10s), 30s);
  EXPECT_EQ(checkpoint_interval(500ms, 1ms), 500ms);
  EXPECT_EQ(flush_millis(200ms), 200u);
  EXPECT_EQ(flush_millis(10s), 10000u);
  EXPECT_EQ(flush_millis(std::chrono::hours(24 * 365 * 200)), 4294967295u);
}

// One connection per 256 KiB/s of a limit, and a quarter second of each
// connection's share of the tighter limit as its receive buffer, at least
// 64 KiB; without a limit any number of connections and the kernel's buffers.
TEST(SpeedLimitRules, ConnectionsAndReceiveBuffers) {
  EXPECT_EQ(connections_for_limit(0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(connections_for_limit(1), 1u);
  EXPECT_EQ(connections_for_limit(1 << 20), 4u);
  EXPECT_EQ(connections_for_limit(100 << 20), 400u);

  struct Case {
    std::uint64_t global, job_connections, network, route_connections;
    std::uint32_t buffer;
  };
  const Case cases[] = {
      {0, 8, 0, 8, 0},                      // no limit: autotuning
      {1 << 20, 4, 0, 4, 64 << 10},         // 256 KiB/s each
      {10 << 20, 10, 0, 10, 256 << 10},     // 1 MiB/s each
      {0, 10, 8 << 20, 2, 1 << 20},         // the network's 4 MiB/s each
      {8 << 20, 2, 1 << 20, 1, 256 << 10},  // the network's limit is tighter
      {1 << 20, 0, 0, 0, 256 << 10},        // no count yet: one connection
      {1000, 1, 0, 1, kMinReceiveBuffer},   // the floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limited_receive_buffer(c.global, c.job_connections, c.network, c.route_connections), c.buffer)
        << c.global << " " << c.network;
  }
}

TEST(StallRule, OnlyWithABound) {
  EXPECT_FALSE(stall_error(std::nullopt, std::chrono::hours(100), std::nullopt));
  EXPECT_FALSE(stall_error(60s, 60s, std::nullopt));
  auto e = stall_error(60s, 61s, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(), EngineError::server_failing("no data received").to_string());
  e = stall_error(60s, 61s, std::string("connection reset"));
  EXPECT_EQ(e->get<engine_errors::ServerFailing>()->text, "connection reset");
}

}  // namespace
}  // namespace kelp::engine
