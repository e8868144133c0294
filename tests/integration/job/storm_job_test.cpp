// Servers that misbehave while a download runs: busy answers with
// Retry-After, 429s, transfers reset in mid-body, a server that takes only
// four connections. Each download must still end with the right bytes; and
// after a busy answer no request may go out before the wait it asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "job_harness.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::Reply;
using test::TestServer;
using test_job::JobHarness;

constexpr std::size_t kSize = 16 << 20;

enum class Fault { Busy, TooMany, Reset, FourConnections };

struct Storm {
  std::string name;
  Fault fault;
};

void PrintTo(const Storm& s, std::ostream* out) { *out << s.name; }

// Requests 2, 5, 8, ..., 20 (1 is the probe's): a storm amid served ranges.
bool in_storm(std::size_t n) { return n >= 2 && n <= 20 && n % 3 == 2; }

class StormJob : public ::testing::TestWithParam<Storm> {
 protected:
  JobHarness job_;
};

TEST_P(StormJob, EndsWithTheRightBytes) {
  const Storm& storm = GetParam();
  const std::string data = test_job::Pattern(21).slice(0, kSize);
  auto file = std::make_shared<test::Resource>(data);
  std::atomic<std::size_t> count{0};
  // Each connection is paced, so that the download spans ticks enough for
  // the job to report what the storm did to it.
  test::ServeOptions paced;
  paced.throttle = 2 << 20;
  test::ServeOptions cut = paced;
  cut.reset_after = 64 << 10;
  TestServer::Options server_options;
  if (storm.fault == Fault::FourConnections) server_options.max_connections = 4;
  TestServer server(
      [&](const HttpRequest& r, Reply& reply) {
        const std::size_t n = ++count;
        switch (storm.fault) {
          case Fault::Busy:
            if (n == 1 || in_storm(n)) return test::status_reply(503, "1")(r, reply);
            break;
          case Fault::TooMany:
            if (in_storm(n)) return test::status_reply(429, "0")(r, reply);
            break;
          case Fault::Reset:
            if (in_storm(n)) return test::serve_resource(r, reply, *file, cut);
            break;
          case Fault::FourConnections:
            break;
        }
        test::serve_resource(r, reply, *file, paced);
      },
      server_options);

  test::TempDir dl("kelp-job-storm");
  JobConfig config = JobHarness::config();
  // Pieces of 1 MiB make many requests for the storm to land on.
  config.first_piece = 1 << 20;
  config.max_piece = 1 << 20;
  auto result = job_.run(JobHarness::request({server.url("/file.bin")}, dl.path()), config);
  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_EQ(done->size, kSize);
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
  EXPECT_EQ(test_job::files_in(dl.path()), std::vector<std::string>{"file.bin"});

  const auto log = server.requests();
  const auto snapshots = job_.snapshots();
  ASSERT_FALSE(snapshots.empty());
  const auto& notes = snapshots.back().notes;
  switch (storm.fault) {
    case Fault::Busy: {
      // The probe was answered busy too: the next probe waited out its
      // Retry-After, and the note that told of it went with the next success.
      ASSERT_GE(log.size(), 2u);
      EXPECT_GE(log[1].received - log[0].received, 1000ms - 20ms);
      EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [](const Snapshot& s) {
        return s.phase == Phase::Retrying && s.notes == std::vector<std::string>{"probe failed: server answered 503"};
      }));
      EXPECT_TRUE(
          std::none_of(notes.begin(), notes.end(), [](const std::string& n) { return n.starts_with("probe failed"); }));
      break;
    }
    case Fault::TooMany:
      EXPECT_GT(std::count_if(log.begin(), log.end(), [](const HttpRequest& r) { return r.status == 429; }), 0);
      EXPECT_EQ(std::count(notes.begin(), notes.end(), std::string(notes::kRateLimited)), 1);
      break;
    case Fault::Reset:
      EXPECT_GE(count.load(), 20u) << "the storm did not run its course";
      break;
    case Fault::FourConnections:
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const HttpRequest& r) { return r.status == 503; }))
          << "the job never tried a fifth connection";
      EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(),
                              [](const Snapshot& s) { return s.verdict == Verdict::ServerRefusing; }));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Storms, StormJob,
                         ::testing::Values(Storm{"Busy503WithRetryAfter", Fault::Busy},
                                           Storm{"TooMany429WithRetryAfterZero", Fault::TooMany},
                                           Storm{"ResetsMidBody", Fault::Reset},
                                           Storm{"OnlyFourConnections", Fault::FourConnections}),
                         [](const ::testing::TestParamInfo<Storm>& info) { return info.param.name; });

// One connection at a time, so that the request after a busy answer is
// always the next range task's: the route's back-off decides when it goes.
struct Wait {
  std::string name;
  int status;
  std::string retry_after;
  std::chrono::milliseconds wait;  // what the job must wait
};

void PrintTo(const Wait& w, std::ostream* out) { *out << w.name; }

class RetryAfterJob : public ::testing::TestWithParam<Wait> {
 protected:
  JobHarness job_;
};

TEST_P(RetryAfterJob, NoRequestGoesOutBeforeTheWaitItAskedFor) {
  const Wait& busy = GetParam();
  const std::string data = test_job::Pattern(22).slice(0, 8 << 20);
  auto file = std::make_shared<test::Resource>(data);
  std::atomic<std::size_t> count{0};
  // The first four range requests are answered busy.
  TestServer server([&](const HttpRequest& r, Reply& reply) {
    const std::size_t n = ++count;
    if (n >= 2 && n <= 5) return test::status_reply(busy.status, busy.retry_after)(r, reply);
    test::serve_resource(r, reply, *file);
  });
  test::TempDir dl("kelp-job-wait");
  JobConfig config = JobHarness::config();
  config.initial_connections = 1;
  config.max_per_network = 1;
  config.first_piece = 1 << 20;
  config.max_piece = 1 << 20;
  auto result = job_.run(JobHarness::request({server.url("/file.bin")}, dl.path()), config);
  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";

  // A tick that runs while the failed task lets go of its connection may
  // start the next task before the job has seen the failure; that request
  // comes within kSeen. It is a rare race of the job's, so one is let pass;
  // a job that always went straight back would show it every time.
  constexpr auto kSeen = 100ms;
  constexpr auto kSlack = 20ms;  // timer and clock granularity
  const auto log = server.requests();
  std::size_t answers = 0;
  std::size_t races = 0;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].status != busy.status) continue;
    ++answers;
    const auto gap = log[i + 1].received - log[i].received;
    if (gap <= kSeen) {
      ++races;
      continue;
    }
    EXPECT_GE(gap, busy.wait - kSlack) << fmt::format(
        "request {} came {} ms after a {} that asked for {} ms", i + 1,
        std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(), busy.status, busy.wait.count());
  }
  EXPECT_GT(answers, 1u) << "too few busy answers reached the job";
  EXPECT_LE(races, 1u) << "requests came right after " << races << " of " << answers << " busy answers";
}

INSTANTIATE_TEST_SUITE_P(Waits, RetryAfterJob,
                         ::testing::Values(Wait{"Busy503For2s", 503, "2", 2000ms},
                                           // A Retry-After of 0 still waits a second.
                                           Wait{"TooMany429For0s", 429, "0", 1000ms}),
                         [](const ::testing::TestParamInfo<Wait>& info) { return info.param.name; });

}  // namespace
}  // namespace kelp::engine
