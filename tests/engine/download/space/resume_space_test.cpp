// The free-space check at a resume: the part file's blocks are the job's own.
// A kill, a crash or a full disk leaves bytes in the part file past the last
// checkpoint; the volume counts their blocks as used, so "size minus done"
// would ask for them twice.
//
// The resume runs on a small tmpfs in a mount namespace of this process
// alone: it needs root and is skipped without. It is the one test here that
// mounts, and it makes its runtime (and so the blocking pool's threads) only
// after the mount, so that every thread sees it.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "engine/download/job.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/storage/disk_writer.hpp"
#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/routes.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

TEST(SpaceNeeded, ThePartFilesBlocksCountAsTheJobsOwn) {
  EXPECT_EQ(space_needed(1000, 0, 0), 1000u);
  EXPECT_EQ(space_needed(1000, 200, 0), 800u);    // done bytes with their blocks not seen
  EXPECT_EQ(space_needed(1000, 200, 4096), 0u);   // capped at the size
  EXPECT_EQ(space_needed(1000, 200, 700), 300u);  // written after the last checkpoint
  EXPECT_EQ(space_needed(1000, 5000, 0), 0u);
}

TEST(ResumeSpace, BytesWrittenAfterTheLastCheckpointAreNotAskedForAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make / private";
  char tmpl[] = "/tmp/kelp-space-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  cleanup.mounted = true;

  // A 6 MiB download killed with 5 MiB in its part file and 1 MiB in its last
  // checkpoint: about 3 MiB are free, 1 MiB is missing.
  constexpr std::uint64_t kSize = 6u << 20;
  constexpr std::uint64_t kWritten = 5u << 20;
  constexpr std::uint64_t kDone = 1u << 20;
  const std::string data = test::random_bytes(kSize, 13);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  const fs::path downloads = dir / "downloads";
  fs::create_directories(downloads);
  {
    auto part = open_part(downloads / "big.bin.kelp", kSize, true);
    ASSERT_TRUE(part) << part.error().to_string();
    ASSERT_TRUE(part->write_at(0, reinterpret_cast<const std::uint8_t*>(data.data()), kWritten));
    ASSERT_TRUE(part->sync());
  }
  RangeSet done;
  done.insert(0, kDone);
  ASSERT_TRUE(write_journal(downloads / "big.bin.kelp-journal",
                            journal_of({test::url(server.url("/big.bin"))}, kSize, resource->etag(),
                                       resource->last_modified(), "big.bin", done)));
  const auto free = base::free_space(downloads);
  ASSERT_TRUE(free);
  ASSERT_LT(*free, kSize - kDone) << "the check would pass whatever it counts";
  ASSERT_GE(*free, kSize - kWritten);
  EXPECT_EQ(base::allocated_bytes(downloads / "big.bin.kelp"), kWritten);

  base::Runtime rt(2);
  test::SnapshotRecorder snapshots;
  auto control = base::make_watch(JobControl::Run);
  auto routes = test::default_routes();
  auto run = [&](const std::string& name) {
    JobRequest request;
    request.urls.push_back(test::url(server.url("/" + name)));
    request.dir = downloads;
    JobConfig config;
    auto sink = snapshots.sink();
    JobResult result = base::block_on(rt, run_job(std::move(request), config, control.second, routes.second, sink));
    test::record_completion(result);
    return result;
  };

  const JobResult resumed = run("big.bin");
  const auto* completed = test::completed(resumed);
  ASSERT_NE(completed, nullptr) << test::describe(resumed);
  EXPECT_EQ(completed->path, downloads / "big.bin");
  EXPECT_TRUE(test::read_file(completed->path) == data) << "the file's bytes differ from the server's";

  // The check still refuses what does not fit: a fresh 6 MiB beside it.
  const JobResult fresh = run("other.bin");
  const auto* error = std::get_if<EngineError>(&fresh);
  ASSERT_NE(error, nullptr) << test::describe(fresh);
  EXPECT_TRUE(error->is(EngineError::Kind::NoSpace)) << error->to_string();
  EXPECT_NE(error->to_string().find("need 6291456 bytes"), std::string::npos) << error->to_string();
}

}  // namespace
}  // namespace kelp::engine
