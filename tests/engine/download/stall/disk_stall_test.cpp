// Downloads whose disks hang or crawl, through pwrite held back for one
// folder (write_gate.cpp): the batches of every download share one budget,
// and a download on a healthy disk still gets its floor of it and finishes
// while the bad disks hold what they took; a stop on a crawling disk waits for
// the write under way, not for every batch queued behind it; a disk that
// makes no progress fails its download, and one that crawls does not.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/byte_budget.hpp"
#include "base/async/runtime.hpp"
#include "engine/download/job.hpp"
#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/routes.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "write_gate.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::completed;
using test::random_bytes;

// Small beside the files, so that a stuck download fills it long before its
// file is in.
constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;
// Three batches.
constexpr std::uint64_t kFloor = kBudget / 4;
// A batch's room: a batch and one read.
constexpr std::uint64_t kBatchRoom = (256 + 64) << 10;

// Whether `done` came true within a generous time.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

class DiskStall : public ::testing::Test {
 protected:
  struct Download {
    std::pair<base::WatchSender<JobControl>, base::WatchReceiver<JobControl>> control =
        base::make_watch(JobControl::Run);
    explicit Download(ProgressSink s) : sink(std::move(s)) {}
    ProgressSink sink;
    std::future<JobResult> result;
  };

  DiskStall() {
    fs::create_directories(bad_dir());
    fs::create_directories(good_dir());
    test::gate_writes(bad_dir());
  }
  ~DiskStall() override {
    stop_crawling();
    test::open_gate();
  }

  fs::path bad_dir() const { return dir_.path() / "bad"; }
  fs::path good_dir() const { return dir_.path() / "good"; }

  std::unique_ptr<Download> start(const std::string& link, const fs::path& into,
                                  std::chrono::milliseconds stall_limit = 600s) {
    auto d = std::make_unique<Download>(snapshots_.sink());
    JobRequest request;
    request.urls.push_back(test::url(link));
    request.dir = into;
    JobConfig config;
    config.batch_budget = budget_;
    // Few, so that most of the budget waits in the writer's queue rather than
    // in batches being filled.
    config.initial_connections = 2;
    config.max_per_network = 2;
    config.disk_stall_limit = stall_limit;
    d->result = boost::asio::co_spawn(
        rt_.executor(), run_job(std::move(request), std::move(config), d->control.second, routes_.second, d->sink),
        boost::asio::use_future);
    return d;
  }

  // Waits for `d` to end and checks that it completed with `bytes`; the
  // file's path, else nothing.
  static std::optional<fs::path> completes_with(Download& d, const std::string& bytes) {
    EXPECT_TRUE(eventually([&] { return ready(d.result); })) << "the download stalled";
    if (!ready(d.result)) return std::nullopt;
    const JobResult r = d.result.get();
    const auto* done = completed(r);
    EXPECT_NE(done, nullptr) << test::describe(r);
    if (done == nullptr) return std::nullopt;
    EXPECT_TRUE(test::read_file(done->path) == bytes);
    return done->path;
  }

  // The bad disk writes one batch at a time, a while apart: slow, not hung.
  void crawl() {
    crawler_ = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (test::writes_waiting() > 0) test::allow_writes(1);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // A folder of its own on the bad disk, which crawls from now on.
  fs::path crawling_dir(const std::string& name) {
    const fs::path dir = bad_dir() / name;
    fs::create_directories(dir);
    test::gate_writes(dir);
    crawl();
    return dir;
  }
  void stop_crawling() {
    crawler_.request_stop();
    if (crawler_.joinable()) crawler_.join();
  }

  base::Runtime rt_{4};
  test::TempDir dir_{"kelp-stall"};
  std::shared_ptr<base::ByteBudget> budget_ = std::make_shared<base::ByteBudget>(kBudget, kFloor);
  std::pair<RoutesSender, RoutesReceiver> routes_ = test::default_routes();
  test::SnapshotRecorder snapshots_;
  std::jthread crawler_;
};

// Downloads on a disk that hangs or crawls, started one after the other,
// each take what the budget lets it; the others, started after them on a
// healthy disk, finish while they still hold their batches; then they stop.
TEST_F(DiskStall, DownloadsOnAHealthyDiskFinishWhileOtherDisksHangOrCrawl) {
  struct Case {
    const char* what;
    int stuck;
    bool crawls;  // else they hang
    int healthy;
  };
  const Case cases[] = {{"one hung, one healthy", 1, false, 1},
                        {"one slow, three healthy", 1, true, 3},
                        {"four hung one after the other, one healthy", 4, false, 1}};
  const std::string big = random_bytes(64 << 20, 1);
  const std::string small = random_bytes(8 << 20, 2);
  test::TestServer server(test::serve(std::make_shared<test::Resource>(big)));
  test::TestServer other(test::serve(std::make_shared<test::Resource>(small)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::gate_writes(bad_dir());
    std::vector<std::unique_ptr<Download>> stuck;
    for (int i = 0; i < c.stuck; ++i) {
      stuck.push_back(start(server.url("/big.bin"), bad_dir() / std::to_string(i)));
      // The first holds all but less than a batch of the budget. Each holds
      // what it can once its writer waits on the disk with its first batch
      // and its two connections wait for memory.
      ASSERT_TRUE(eventually([&] {
        return budget_->in_use() + (512 << 10) > kBudget && test::writes_waiting() == stuck.size() &&
               budget_->waiter_count() >= 2 * stuck.size();
      })) << "in use "
          << budget_->in_use() << ", writes waiting " << test::writes_waiting() << ", waiting for memory "
          << budget_->waiter_count();
    }
    if (c.crawls) crawl();
    std::vector<std::unique_ptr<Download>> healthy;
    for (int i = 0; i < c.healthy; ++i)
      healthy.push_back(start(other.url("/small.bin"), good_dir() / std::to_string(i)));
    for (auto& d : healthy) ASSERT_TRUE(completes_with(*d, small)) << "a healthy download";
    for (auto& d : stuck) EXPECT_FALSE(ready(d->result));
    if (!c.crawls) EXPECT_EQ(test::writes_done(), 0u) << "the hung disk wrote";
    stop_crawling();
    for (auto& d : stuck) d->control.first.send(JobControl::Pause);
    test::open_gate();
    for (auto& d : stuck) {
      ASSERT_TRUE(eventually([&] { return ready(d->result); }));
      EXPECT_TRUE(std::holds_alternative<JobOutcome>(d->result.get()));
    }
    EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
  }
}

// A stop on a crawling disk, with most of the budget queued behind its
// writer: the stop waits for the write under way and no more, whether it
// keeps the progress (a pause) or deletes it (a removal). What the journal
// then calls done is on disk.
TEST_F(DiskStall, AStopOnACrawlingDiskWaitsForTheWriteUnderWayOnly) {
  const std::string big = random_bytes(64 << 20, 3);
  const JobControl stops[] = {JobControl::Pause, JobControl::Remove};
  for (const JobControl how : stops) {
    SCOPED_TRACE(how == JobControl::Pause ? "pause" : "remove");
    test::TestServer server(test::serve(std::make_shared<test::Resource>(big)));
    fs::remove_all(bad_dir());
    fs::create_directories(bad_dir());
    test::gate_writes(bad_dir());
    auto d = start(server.url("/big.bin"), bad_dir());
    ASSERT_TRUE(eventually([&] { return budget_->in_use() + (512 << 10) > kBudget; })) << budget_->in_use();
    // A few batches are written, so that there is progress to keep.
    test::allow_writes(3);
    ASSERT_TRUE(eventually([] { return test::writes_done() == 3 && test::writes_waiting() == 1; }));
    d->control.first.send(how);
    // One write at a time, each let through a while after the writer began
    // to wait for it, as a crawling disk does.
    std::size_t after_stop = 0;
    while (!ready(d->result)) {
      ASSERT_TRUE(eventually([&] { return ready(d->result) || test::writes_waiting() > 0; }));
      if (ready(d->result)) break;
      std::this_thread::sleep_for(20ms);
      test::allow_writes(1);
      ++after_stop;
      ASSERT_LE(after_stop, 32u) << "the stop waits for the queued batches";
      ASSERT_TRUE(eventually([&] { return ready(d->result) || test::writes_done() == 3 + after_stop; }));
    }
    // The write under way, and one the writer may have begun before the stop
    // reached it; not the batches queued behind them.
    EXPECT_LE(after_stop, 3u);
    EXPECT_TRUE(std::holds_alternative<JobOutcome>(d->result.get()));
    EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
    if (how == JobControl::Remove) {
      EXPECT_TRUE(fs::is_empty(bad_dir()));
      continue;
    }
    const auto journal = read_journal(bad_dir() / "big.bin.kelp-journal");
    ASSERT_TRUE(journal);
    EXPECT_GT(journal->done.total(), 0u);
    const std::string part = test::read_file(bad_dir() / "big.bin.kelp");
    for (const ByteRange& r : journal->done) {
      ASSERT_LE(r.end, part.size());
      EXPECT_TRUE(part.compare(r.start, r.end - r.start, big, r.start, r.end - r.start) == 0)
          << "[" << r.start << ", " << r.end << ") is not what was sent";
    }
  }
}

// What the journal calls done of the part file at `dir`, checked against
// what was sent; the done bytes.
std::uint64_t check_journal_against_part(const fs::path& dir, const std::string& sent) {
  const auto journal = read_journal(dir / "big.bin.kelp-journal");
  EXPECT_TRUE(journal);
  if (!journal) return 0;
  const std::string part = test::read_file(dir / "big.bin.kelp");
  for (const ByteRange& r : journal->done) {
    EXPECT_LE(r.end, part.size());
    if (r.end > part.size()) break;
    EXPECT_TRUE(part.compare(r.start, r.end - r.start, sent, r.start, r.end - r.start) == 0)
        << "[" << r.start << ", " << r.end << ") is not what was sent";
  }
  return journal->done.total();
}

// A disk that takes no write for the stall limit fails its download as a disk
// error, though the write never returns: the download ends, which gives back
// its run slot, and so do all its batches but the one of that write, which
// stays counted until the write returns. The journal keeps what was synced,
// and the write that lands afterwards changes nothing of it: the download
// resumes into its own file and completes. A disk that crawls, one write at a
// time, is slow, not stalled: its download finishes within the same limit.
TEST_F(DiskStall, ADiskThatTakesNoWriteForTheLimitFailsItsDownloadOneThatCrawlsDoesNot) {
  constexpr auto kLimit = 3s;
  const std::string big = random_bytes(64 << 20, 4);
  const std::string small = random_bytes(8 << 20, 5);
  test::TestServer server(test::serve(std::make_shared<test::Resource>(big)));
  test::TestServer other(test::serve(std::make_shared<test::Resource>(small)));

  {
    SCOPED_TRACE("hangs");
    // Some progress first, synced and in the journal, on a disk that crawls;
    // then it takes no more.
    const fs::path dir = crawling_dir("hangs");
    auto d = start(server.url("/big.bin"), dir, kLimit);
    ASSERT_TRUE(eventually([&] {
      const auto journal = read_journal(dir / "big.bin.kelp-journal");
      return ready(d->result) || (journal && journal->done.total() > 0);
    }));
    stop_crawling();
    ASSERT_FALSE(ready(d->result)) << test::describe(d->result.get());
    ASSERT_TRUE(eventually([&] { return ready(d->result); })) << "the download waits on its disk";
    EXPECT_EQ(test::writes_waiting(), 1u) << "the write it gave up on is still in the kernel";
    const JobResult r = d->result.get();
    const auto* failed = std::get_if<EngineError>(&r);
    ASSERT_NE(failed, nullptr) << test::describe(r);
    EXPECT_EQ(failed->to_string(), "disk: the disk made no progress for 3 s");
    EXPECT_GT(budget_->in_use(), 0u);
    EXPECT_LE(budget_->in_use(), kBatchRoom);
    const std::uint64_t kept = check_journal_against_part(dir, big);
    EXPECT_GT(kept, 0u);

    test::open_gate();
    ASSERT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
    EXPECT_EQ(check_journal_against_part(dir, big), kept);
    auto again = start(server.url("/big.bin"), dir, kLimit);
    EXPECT_EQ(completes_with(*again, big), dir / "big.bin");
  }
  {
    SCOPED_TRACE("crawls");
    const fs::path dir = crawling_dir("crawls");
    auto d = start(other.url("/small.bin"), dir, kLimit);
    EXPECT_TRUE(completes_with(*d, small));
  }
}

}  // namespace
}  // namespace kelp::engine
