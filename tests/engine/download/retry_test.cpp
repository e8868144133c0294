#include "engine/download/retry.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

TEST(IsRetryable, Table) {
  struct Case {
    EngineError error;
    bool want;
  };
  const Case cases[] = {
      {EngineError::network(IoError::from_errno(ECONNRESET)), true},
      {EngineError::http("connection closed before message completed"), true},
      {EngineError::tls("handshake"), true},
      {EngineError::timeout("data"), true},
      {EngineError::status(408), true}, {EngineError::status(425), true},
      {EngineError::status(429), true}, {EngineError::status(500), true},
      {EngineError::status(502), true}, {EngineError::status(503), true},
      {EngineError::status(504), true}, {EngineError::status(509), true},
      {EngineError::status(404), false}, {EngineError::status(416), false},
      {EngineError::status(501), false}, {EngineError::status(505), false},
      {EngineError::file_changed(), false},
      {EngineError::disk(IoError::from_errno(ENOSPC)), false},
      {EngineError::invalid_url("no url"), false},
      {EngineError::cancelled(), false},
      {EngineError::checksum_mismatch("a", "b"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.error), c.want) << c.error.to_string();
}

TEST(Jitter, FactorRange) {
  using namespace std::chrono;
  EXPECT_EQ(jitter_with(seconds(1), 0), milliseconds(800));
  EXPECT_EQ(jitter_with(seconds(1), 999), microseconds(1199600));
  EXPECT_EQ(jitter_with(seconds(1), 1000), milliseconds(800));  // k = r mod 1000
  EXPECT_EQ(jitter_with(seconds(10), 500), seconds(10));
  EXPECT_EQ(jitter(nanoseconds(0)), nanoseconds(0));
  for (int i = 0; i < 100; ++i) {
    auto d = jitter(seconds(1));
    EXPECT_GE(d, milliseconds(800));
    EXPECT_LE(d, microseconds(1199600));
  }
}

}  // namespace
}  // namespace kelp::engine
