#include "engine/download/job_contract.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

TEST(JobConfig, ConnectionsFollowTheSettingAndTheRestIsFixed) {
  struct Case {
    std::uint64_t per_network, initial, max;
  };
  for (auto c : {Case{4, 4, 4}, Case{32, 16, 32}, Case{1, 1, 1}, Case{8, 8, 8}, Case{16, 16, 16}, Case{64, 16, 64}}) {
    auto limiter = std::make_shared<RateLimiter>(0);
    auto config = JobConfig::for_start(c.per_network, limiter);
    EXPECT_EQ(config.initial_connections, c.initial) << c.per_network;
    EXPECT_EQ(config.max_per_network, c.max) << c.per_network;
    EXPECT_EQ(config.limiter, limiter);
  }
  auto config = JobConfig::for_start(32, nullptr);
  EXPECT_EQ(config.user_agent, "Kelp/0.1.0");
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.head_timeout, std::chrono::seconds(20));
  EXPECT_EQ(config.read_timeout, std::chrono::seconds(20));
  EXPECT_EQ(config.checkpoint_min, std::chrono::milliseconds(500));
  EXPECT_EQ(config.tick, std::chrono::milliseconds(250));
  EXPECT_FALSE(config.give_up.has_value());
  EXPECT_EQ(config.min_piece, 1u << 20);
  EXPECT_EQ(config.max_piece, 1u << 30);
  EXPECT_EQ(config.first_piece, 4u << 20);
  EXPECT_EQ(config.piece_secs, 8.0);
  EXPECT_EQ(config.min_steal, 128u << 10);
  EXPECT_EQ(config.steal_horizon, 0.4);
  EXPECT_TRUE(config.tail_first);
  EXPECT_EQ(config.max_connections, 64u);
  EXPECT_EQ(config.batch_bytes, 256u << 10);
  EXPECT_EQ(config.map_cells, 256u);
}

}  // namespace
}  // namespace kelp::engine
