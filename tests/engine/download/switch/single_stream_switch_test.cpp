// A download whose server stops honouring ranges goes on as one stream from
// byte 0 and empties its part file for it. The journal's done ranges must be
// gone for good first (the journal deleted, its folder synced; it comes back
// with nothing done, to say whose the part file is): after a power loss, the
// old journal beside the emptied and refilled part file would resume into a
// "completed" file of zeros. The order is watched at the system calls (sync_watch), and a
// download killed at each of those steps must resume to the server's bytes.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/download/snapshot.hpp"
#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/process.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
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

TEST(SingleStreamSwitch, TheJournalIsGoneForGoodBeforeThePartFileIsEmptied) {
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
  EXPECT_EQ(record.unsafe, 0) << "the part file was emptied while its journal could still come back";
}

// Killed at each durable step of the switch, the download leaves nothing
// that claims wrong bytes, and the next start gives the server's file.
TEST(SingleStreamSwitch, AKillAtTheSwitchResumesToTheExactBytes) {
  const std::string data = test::random_bytes(4 << 20, 6);
  auto resource = std::make_shared<test::Resource>(data);
  const test::SyncStep steps[] = {test::SyncStep::JournalGoneSync, test::SyncStep::BeforeEmptying,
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

}  // namespace
}  // namespace kelp::engine
