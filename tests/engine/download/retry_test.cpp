/*
 * Pins down the rules for what follows a failure: how long a probe or a route waits, which errors
 * are worth another try, and when a probe round gives up. Time and the random number behind the
 * jitter are passed in as arguments, so exact delays are compared without sleeping. The probe
 * delay follows from the error and the attempt count alone, while a route's back-off also depends
 * on its RouteState, which back_off_route updates on the way. The order of calls on one route
 * therefore matters, and separate scenarios start from a fresh route.
 */
#include "engine/download/retry.hpp"

#include <gtest/gtest.h>

#include "support/routes.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = RouteState::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;
constexpr std::uint64_t kFactorOne = 500;  // jitter factor 0.8 + 500/2500 = 1.0
constexpr std::uint64_t kFactorLow = 0;    // 0.8

RouteState fresh_route() { return RouteState(test::route("eth0", t0), JobConfig{}, false, t0); }

TEST(ProbeRetryDelay, DoublesToFifteenSecondsAndHonoursRetryAfter) {
  const auto reset = EngineError::network(IoError::from_errno(ECONNRESET));
  std::vector<std::chrono::nanoseconds> got;
  for (std::uint32_t attempts = 1; attempts <= 7; ++attempts)
    got.push_back(probe_retry_delay(reset, attempts, kFactorOne));
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_EQ(probe_retry_delay(reset, 1, kFactorLow), 800ms);
  EXPECT_EQ(probe_retry_delay(EngineError::status(503), 2, kFactorOne), 2s);

  // The server's own wait is taken unjittered, but never below a second.
  EXPECT_EQ(probe_retry_delay(EngineError::status(503, 30s), 1, kFactorLow), 30s);
  // By count alone a sixth attempt would wait 15 s times 0.8, so 12 s. A Retry-After of zero still
  // counts as given: it replaces that delay and is then raised to 1 s.
  EXPECT_EQ(probe_retry_delay(EngineError::status(503, 0ms), 6, kFactorLow), 1s);
  EXPECT_EQ(probe_retry_delay(EngineError::status(429, 200ms), 1, kFactorLow), 1s);
}

TEST(BackOffRoute, RepeatedFailuresWithoutBytes) {
  RouteState s = fresh_route();
  const auto reset = EngineError::network(IoError::from_errno(ECONNRESET));
  std::vector<std::chrono::nanoseconds> delays;
  Clock::time_point now = t0;
  for (int i = 0; i < 7; ++i) {
    delays.push_back(back_off_route(s, reset, now, kFactorOne));
    EXPECT_EQ(s.not_before, now + delays.back());
    // 20 s is longer than the longest delay of 15 s and far beyond the 0.3 s in which failures
    // merge, so each pass counts as a failure of its own.
    now += 20s;
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_EQ(s.streak, 7u);

  // Failures less than 0.3 s apart are one event.
  const auto last = now - 20s;
  const std::uint32_t before = s.streak;
  // The merged failure leaves the streak alone but still moves last_failure forward, which is why
  // the next step counts its time from here.
  back_off_route(s, reset, last + 100ms, kFactorOne);
  EXPECT_EQ(s.streak, before);
  EXPECT_EQ(s.last_failure, last + 100ms);
  now = last + 100ms;

  // Bytes since the last counted failure start the streak again.
  s.counters->bytes = 10;
  // One second later is outside the merge window, so this failure counts. The 10 bytes exceed the
  // 0 noted at the failure before, so the streak restarts at 1 and the delay drops from 15 s to 1
  // s.
  EXPECT_EQ(back_off_route(s, reset, now + 1s, kFactorOne), 1s);
  EXPECT_EQ(s.streak, 1u);
  EXPECT_EQ(s.bytes_at_failure, 10u);
}

TEST(BackOffRoute, Refusals) {
  {
    // A 503 while other connections of the route still work: a short pause.
    RouteState s = fresh_route();
    s.counters->active = 3;
    EXPECT_EQ(back_off_route(s, EngineError::status(503), t0, kFactorOne), 500ms);
  }
  {
    // On its last connection, or any 429: 4 s, 8 s, 16 s, 32 s, then 60 s.
    for (std::uint16_t code : {std::uint16_t{503}, std::uint16_t{509}, std::uint16_t{429}}) {
      RouteState s = fresh_route();
      // Three working connections would earn a 503 the 500 ms pause; a 429 must start at 4 s in
      // spite of them.
      if (code == 429) s.counters->active = 3;
      std::vector<std::chrono::nanoseconds> delays;
      for (int i = 0; i < 6; ++i)
        delays.push_back(back_off_route(s, EngineError::status(code), t0 + i * 100s, kFactorOne));
      EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{4s, 8s, 16s, 32s, 60s, 60s})) << code;
    }
  }
  {
    // Retry-After replaces the delay, raised to a second, unjittered.
    RouteState s = fresh_route();
    EXPECT_EQ(back_off_route(s, EngineError::status(429, 0ms), t0, kFactorLow), 1s);
    // With the low factor a jittered wait would be 24 s; the full 30 s, counted from this failure
    // at 10 s, gives the 40 s checked below.
    EXPECT_EQ(back_off_route(s, EngineError::status(429, 30s), t0 + 10s, kFactorLow), 30s);
    EXPECT_EQ(s.not_before, t0 + 40s);
  }
  {
    // A refusal lowers the tuner's ceiling; a plain failure does not.
    RouteState s = fresh_route();
    s.counters->active = 7;
    back_off_route(s, EngineError::timeout("data"), t0, kFactorOne);
    EXPECT_EQ(s.tuner.ceiling, s.tuner.max_connections);
    // Same route, still with 7 active connections and 1 s after the timeout, so only the kind of
    // error explains the lower ceiling.
    back_off_route(s, EngineError::status(503), t0 + 1s, kFactorOne);
    EXPECT_LT(s.tuner.ceiling, s.tuner.max_connections);
  }
}

TEST(Expiry, StatusesAndRecentWindow) {
  for (std::uint16_t code : {401, 403, 404, 410}) EXPECT_TRUE(is_expiry(EngineError::status(code))) << code;
  EXPECT_FALSE(is_expiry(EngineError::status(416)));
  EXPECT_FALSE(is_expiry(EngineError::link_expired()));

  std::vector<Clock::time_point> times{t0, t0 + 1s, t0 + 30s, t0 + 200s};
  // The window is 60 s and its far edge is outside: at 61 s the entry at 1 s is exactly 60 s old
  // and goes, the one at 30 s stays. A time still ahead of now is kept.
  keep_recent(times, t0 + 61s);
  EXPECT_EQ(times, (std::vector<Clock::time_point>{t0 + 30s, t0 + 200s}));
  keep_recent(times, t0 + 90s);
  EXPECT_EQ(times, (std::vector<Clock::time_point>{t0 + 200s}));
}

TEST(RefreshShowsChange, Table) {
  auto link = test::url("https://example.com/f");
  struct Case {
    std::optional<std::uint64_t> fresh_size;
    bool ranges;
    std::optional<std::uint64_t> job_size;
    bool single;
    bool changed;
  };
  // Nothing has changed when the sizes agree, two unknown sizes included, and range support is
  // what the job was built on: present for a split download, absent for a single stream. The last
  // row fails on ranges alone.
  const Case cases[] = {
      {100, true, 100, false, false},
      {101, true, 100, false, true},
      {std::nullopt, true, 100, false, true},
      {100, true, std::nullopt, false, true},
      {100, false, 100, false, true},
      {std::nullopt, false, std::nullopt, true, false},
      {std::nullopt, true, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    ProbeInfo p{c.fresh_size, link, {}, {}, {}, {}, c.ranges, false};
    EXPECT_EQ(refresh_shows_change(p, c.job_size, c.single), c.changed);
  }
}

TEST(NoteRateLimited, AddedOnce) {
  std::vector<std::string> notes{"server does not support resuming; using one connection"};
  for (int i = 0; i < 5; ++i) note_rate_limited(notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"server does not support resuming; using one connection",
                                             "server limits requests; using fewer, longer ones"}));
}

TEST(IsRetryable, Table) {
  struct Case {
    EngineError error;
    bool want;
  };
  // Server errors are not retried as a class: 501 and 505 are final, as are local failures such as
  // a full disk.
  const Case cases[] = {
      {EngineError::network(IoError::from_errno(ECONNRESET)), true},
      {EngineError::http("connection closed before message completed"), true},
      {EngineError::tls("handshake"), true},
      {EngineError::timeout("data"), true},
      {EngineError::status(408), true},
      {EngineError::status(425), true},
      {EngineError::status(429), true},
      {EngineError::status(500), true},
      {EngineError::status(502), true},
      {EngineError::status(503), true},
      {EngineError::status(504), true},
      {EngineError::status(509), true},
      {EngineError::status(404), false},
      {EngineError::status(416), false},
      {EngineError::status(501), false},
      {EngineError::status(505), false},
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
  // 0.8 + 999/2500 is 1.1996, the largest factor there is, so 1.2 is not reached.
  EXPECT_EQ(jitter_with(seconds(1), 999), microseconds(1199600));
  EXPECT_EQ(jitter_with(seconds(1), 1000), milliseconds(800));  // k = r mod 1000
  EXPECT_EQ(jitter_with(seconds(10), 500), seconds(10));
}

TEST(ProbeRoundEnd, RetryableWithinTheBound) {
  // No result means keep trying. Without a bound a retryable error does not end the round, even
  // after ten hours.
  EXPECT_FALSE(probe_round_end(EngineError::status(503), std::nullopt, std::chrono::hours(10)));
  auto e = probe_round_end(EngineError::status(404), std::nullopt, 0s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get<engine_errors::Status>()->code, 404);
  // The bound itself is still within: 30 s of 30 s goes on, 31 s ends the round. The error is then
  // ServerFailing with the last failure as its text, whereas the 404 above comes back unchanged.
  EXPECT_FALSE(probe_round_end(EngineError::timeout("response headers"), 30s, 30s));
  e = probe_round_end(EngineError::status(503), 30s, 31s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get<engine_errors::ServerFailing>()->text, EngineError::status(503).to_string());
}

}  // namespace
}  // namespace kelp::engine
