/*
 * Downloads one 64 MiB file from a real nginx with several range tasks at once, then checks the
 * results, the counters and the bytes on disk. A first request learns the file's validators, which
 * go into the single source. The tasks share one job, which holds the schedule of missing ranges
 * and the disk writer, and one route with its own limiter and counters. The written data is
 * flushed and the writer closed before the checksums are compared.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task_group.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/range_task.hpp"
#include "engine/http/request.hpp"
#include "engine/storage/checksum.hpp"
#include "support/bytes.hpp"
#include "support/nginx.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Either field stays empty when the request failed or the response had no such usable header.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

asio::awaitable<Validators> probe_validators(const base::Url& link, const RequestOptions& options) {
  std::optional<Connection> slot;
  std::optional<RangeRequest> range(RangeRequest{0, 0, std::nullopt});
  auto sent = co_await send(slot, std::nullopt, link, options, range);
  Validators v;
  // A failed request is not reported as an error here: the caller sees it as a missing etag and
  // prints nginx's error log.
  if (!sent) co_return v;
  v.etag = strong_etag(sent->response.headers);
  if (auto m = header_text(sent->response.headers, "last-modified")) v.last_modified = std::string(*m);
  co_return v;
}

// Collects every task's result; the tasks end once no range is left.
asio::awaitable<std::vector<RangeResult>> collect(base::TaskGroup<RangeResult>& group) {
  std::vector<RangeResult> out;
  while (auto r = co_await group.next()) out.push_back(std::move(*r));
  co_return out;
}

TEST(RangeTasks, SeveralTasksFetchA64MiBFileFromNginx) {
  ASSERT_TRUE(test::NginxServer::available());
  constexpr std::size_t kSize = 64 << 20;
  constexpr int kTasks = 6;
  test::TempDir root("kelp-www");
  const std::string data = test::random_bytes(kSize, 42);
  test::write_file(root / "big.bin", data);
  test::NginxServer nginx(root.path());
  const auto link = test::url(nginx.url("/big.bin"));

  base::Runtime runtime(4);
  JobConfig config;
  // Limits well above what the loopback needs here, so that both limiters
  // pace every chunk without holding the test up.
  config.limiter = std::make_shared<RateLimiter>(2'000'000'000);
  RequestOptions options;
  options.user_agent = config.user_agent;
  auto validators = base::block_on(runtime, probe_validators(link, options));
  ASSERT_TRUE(validators.etag) << nginx.error_log();

  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<Source>(link, link, validators.etag, validators.last_modified, true));
  RangeSet todo;
  todo.insert(0, kSize);
  Scheduler scheduler(todo);
  scheduler.min_piece = 1 << 20;
  scheduler.first_piece = 2 << 20;
  // At 4 MiB at most, 64 MiB takes at least 16 pieces. That is more than the six tasks, so some
  // task must send a later request, which the latency check below needs.
  scheduler.max_piece = 4 << 20;
  test::TempDir dir("kelp-range");
  const auto part = dir / "big.bin.part";
  auto file = open_part(part, kSize, true);
  ASSERT_TRUE(file);
  // The sources, the open file and the scheduler are moved in, so from here on they are reached
  // through the job.
  auto job = std::make_shared<JobShared>(kSize, config, options, std::move(sources),
                                         spawn_disk_writer(std::move(*file), RangeSet{}), std::move(scheduler), false);
  Route route_value = Route::system_default();
  route_value.limiter->set_rate(1'500'000'000);
  auto route = std::make_shared<RouteCounters>(route_value);
  route->allowed.store(kTasks);
  const auto started = std::chrono::steady_clock::now();

  std::vector<RangeResult> results;
  {
    base::TaskGroup<RangeResult> group(runtime.executor());
    for (int i = 0; i < kTasks; ++i) {
      // Both counts go up before the task is spawned, and the checks for 0 below expect each task
      // to have taken its own share off again.
      route->active.fetch_add(1);
      job->sources[0]->active.fetch_add(1);
      group.spawn(fetch_range(std::nullopt, job, route, 0));
    }
    // Waits for the last result while the group still exists, since collect holds only a reference
    // to it.
    results = base::block_on(runtime, collect(group));
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
  for (const auto& r : results) {
    EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Idle) << (r.outcome.error() ? r.outcome.error()->to_string() : "");
  }
  EXPECT_EQ(route->active.load(), 0u);
  EXPECT_EQ(job->sources[0]->active.load(), 0u);
  // An exact count: a piece fetched twice would push it above 67108864.
  EXPECT_EQ(route->bytes.load(), kSize);
  {
    base::MutexLock lock(job->job_lock);
    EXPECT_TRUE(job->scheduler.todo.empty());
    EXPECT_TRUE(job->scheduler.slots.empty());
  }
  // Both limiters granted every byte; a later request went out on a kept
  // connection (only those measure latency).
  EXPECT_GT(config.limiter->next(), started);
  EXPECT_GT(route->route.limiter->next(), started);
  EXPECT_TRUE(job->min_latency().has_value());

  // Bytes counted on the route may still be on their way to the disk, so the flush comes first and
  // its ranges must cover the whole file.
  auto written = base::block_on(runtime, job->disk.flush());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->total(), kSize);
  base::block_on(runtime, job->disk.close());
  auto got = verify_file(part, ChecksumAlgo::Sha256);
  auto want = verify_file(root / "big.bin", ChecksumAlgo::Sha256);
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace kelp::engine
