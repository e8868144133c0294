// A download whose server stops honouring ranges goes on as one stream from
// byte 0 and empties its part file for it. While the part file may hold data
// a journal naming it is there: the old one while the file is emptied, then
// one with nothing done, written over it before the stream writes a byte. A
// part file without a journal would be one that no start takes up. The order
// is watched at the system calls (sync_watch), and a download killed at each
// of those steps must resume to the server's bytes. The same watch sees the
// job's removals of its files: the part file, then the journal, then the
// folder's sync.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "engine/download/job.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/storage/checksum_spec.hpp"
#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/process.hpp"
#include "support/routes.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "switch_download.hpp"
#include "sync_watch.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

// Honours ranges for its first requests (slowly, so that checkpoints put
// done ranges in the journal meanwhile), then answers every request with the
// whole file.
class SwitchingServer {
 public:
  explicit SwitchingServer(const std::shared_ptr<test::Resource>& resource)
      : server_([this, resource](const test::HttpRequest& r, test::Reply& reply) {
          test::ServeOptions ranged;
          ranged.throttle = 512 << 10;
          test::ServeOptions whole;
          whole.ranges = false;
          test::serve_resource(r, reply, *resource, seen_.fetch_add(1) < kRanged ? ranged : whole);
        }) {}
  std::string link() const { return server_.url("/big.bin"); }

 private:
  static constexpr int kRanged = 6;
  std::atomic<int> seen_{0};
  test::TestServer server_;
};

TEST(SingleStreamSwitch, ThePartFileIsEmptiedWithAJournalNamingIt) {
  const std::string data = test::random_bytes(4 << 20, 5);
  SwitchingServer server(std::make_shared<test::Resource>(data));
  test::TempDir tmp("kelp-switch");
  test::SnapshotRecorder snapshots;
  auto sink = snapshots.sink();
  test::watch_syncs(tmp.path() / "big.bin.kelp");
  const JobResult result = test::run_switch_download(server.link(), tmp.path(), sink);
  const test::SyncRecord record = test::sync_record();
  test::stop_watching_syncs();

  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
  ASSERT_TRUE(snapshots.any([](const Snapshot& s) {
    return std::find(s.notes.begin(), s.notes.end(), notes::kRangesIgnored) != s.notes.end();
  })) << "the download never switched to one stream";
  EXPECT_GE(record.emptied, 1);
  EXPECT_EQ(record.unsafe, 0) << "the part file was emptied with no journal naming it";
}

// Killed at each durable step of the switch, the download leaves nothing
// that claims wrong bytes, and the next start gives the server's file.
TEST(SingleStreamSwitch, AKillAtTheSwitchResumesToTheExactBytes) {
  const std::string data = test::random_bytes(4 << 20, 6);
  auto resource = std::make_shared<test::Resource>(data);
  const test::SyncStep steps[] = {test::SyncStep::JournalReplacedSync, test::SyncStep::BeforeEmptying,
                                  test::SyncStep::AfterEmptying};
  for (const test::SyncStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    test::TempDir tmp("kelp-switch-kill");
    {
      SwitchingServer server(resource);
      const pid_t child = test::spawn_program(
          {KELP_SWITCH_CHILD, server.link(), tmp.path().string(), std::to_string(static_cast<int>(step))},
          test::ChildIo().no_input());
      ASSERT_EQ(test::wait_program(child), -1) << "the child did not reach the step";
    }
    const fs::path journal = tmp.path() / "big.bin.kelp-journal";
    const fs::path part = tmp.path() / "big.bin.kelp";
    if (auto j = read_journal(journal)) {
      const std::string on_disk = fs::exists(part) ? test::read_file(part) : std::string();
      for (const auto& r : j->done) {
        ASSERT_LE(r.end, on_disk.size()) << "the journal claims bytes past the part file";
        EXPECT_EQ(std::memcmp(on_disk.data() + r.start, data.data() + r.start, r.length()), 0)
            << "the journal claims [" << r.start << ", " << r.end << ") but the part file differs";
      }
    }

    test::TestServer server(test::serve(resource));
    test::SnapshotRecorder snapshots;
    auto sink = snapshots.sink();
    const JobResult result = test::run_switch_download(server.url("/big.bin"), tmp.path(), sink);
    const auto* done = test::completed(result);
    ASSERT_NE(done, nullptr) << test::describe(result);
    EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
  }
}

// A job that deletes its files (removed while it runs, a one-stream download
// paused, a wrong checksum) deletes the part file first, then the journal,
// then syncs the folder: cut off at any point it leaves a journal naming the
// part file, or a journal alone, which the item's next start clears.
TEST(JobFilesRemoval, ThePartFileGoesBeforeItsJournalAndTheFolderIsSyncedAfter) {
  using namespace std::chrono_literals;
  const std::string data = test::random_bytes(1 << 20, 8);
  auto resource = std::make_shared<test::Resource>(data);
  struct Case {
    const char* what;
    test::ServeOptions options;
    JobControl stop;
    bool wrong_checksum;
  };
  const Case cases[] = {
      {"ranges, removed", {.throttle = 256 << 10}, JobControl::Remove, false},
      {"one stream, paused", {.ranges = false, .throttle = 256 << 10}, JobControl::Pause, false},
      {"a wrong checksum", {}, JobControl::Run, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp("kelp-removal-order");
    test::TestServer server(test::serve(resource, c.options));
    JobRequest request;
    request.urls.push_back(test::url(server.url("/big.bin")));
    request.dir = tmp.path();
    request.owner = "k-1-1";
    if (c.wrong_checksum) request.checksum = parse_checksum(std::string(64, '0'));
    JobConfig config;
    config.tick = 50ms;
    config.checkpoint_min = 100ms;
    base::Runtime rt(4);
    auto [control_tx, control_rx] = base::make_watch(JobControl::Run);
    auto [routes_tx, routes_rx] = test::default_routes();
    std::atomic<bool> sent{false};
    ProgressSink sink([&, stop = c.stop](const Snapshot& s) {
      if (stop != JobControl::Run && s.done > 0 && !sent.exchange(true)) control_tx.send(stop);
    });
    test::watch_syncs(tmp.path() / "big.bin.kelp");
    const JobResult result =
        base::block_on(rt, run_job(std::move(request), std::move(config), control_rx, routes_rx, sink));
    const test::SyncRecord record = test::sync_record();
    test::stop_watching_syncs();
    EXPECT_EQ(test::completed(result), nullptr) << test::describe(result);
    EXPECT_FALSE(fs::exists(tmp.path() / "big.bin.kelp"));
    EXPECT_FALSE(fs::exists(tmp.path() / "big.bin.kelp-journal"));
    EXPECT_GE(record.journals_removed, 1);
    EXPECT_EQ(record.journal_before_part, 0) << "the journal went while the part file was still there";
    EXPECT_TRUE(record.synced_after_removal) << "the folder was not synced after the deletions";
  }
}

}  // namespace
}  // namespace kelp::engine
