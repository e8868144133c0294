// A journal vouches for its done bytes only where the part file shows them,
// tried through real jobs on ext4 without birth times. Needs root, a loop
// device and mkfs.ext4; skipped with a message without them.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "engine/download/job.hpp"
#include "support/bytes.hpp"
#include "support/ext4_loop.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/routes.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

// A real job on ext4 without birth times (support/ext4_loop): a download
// paused, then another program deletes its part file and writes a file of
// the same size there (which gets the freed inode number), or the folder is
// restored from a copy (new inode numbers). The resume never completes the
// other file as the download; the copy resumes under its own name.
TEST(ResumeEvidence, AResumeOnExt4WithoutBirthTimesTakesOnlyTheDownloadsOwnBytes) {
  using namespace std::chrono_literals;
  const test::Ext4WithoutBirthTimes& ext4 = test::ext4_without_birth_times();
  if (ext4.path.empty()) GTEST_SKIP() << ext4.why_not;
  const std::string data = test::random_bytes(1 << 20, 4);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource, {.throttle = 512 << 10}));
  const fs::path dir = ext4.path / "job";
  const fs::path part = dir / "x.bin.kelp";
  struct JobCase {
    const char* what;
    std::function<void()> change;
    const char* finished_as;
  };
  const std::string theirs(data.size(), 't');
  const JobCase cases[] = {
      {"deleted, and a file of the same length made there",
       [&] {
         fs::remove(part);
         std::ofstream(part, std::ios::binary) << theirs;
       },
       "x (1).bin"},
      {"the folder restored from a copy",
       [&] {
         const std::string d = dir.string();
         ASSERT_EQ(
             std::system(("cp -a '" + d + "' '" + d + ".copy' && rm -rf '" + d + "' && mv '" + d + ".copy' '" + d + "'")
                             .c_str()),
             0);
       },
       "x.bin"},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    base::Runtime rt(4);
    const auto run = [&](bool pause) {
      JobRequest request;
      request.urls.push_back(test::url(server.url("/x.bin")));
      request.dir = dir;
      request.owner = "k-1-1";
      request.resume_name = "x.bin";
      JobConfig config;
      config.tick = 50ms;
      config.checkpoint_min = 100ms;
      auto [control_tx, control_rx] = base::make_watch(JobControl::Run);
      auto [routes_tx, routes_rx] = test::default_routes();
      std::atomic<bool> sent{false};
      ProgressSink sink([&, pause](const Snapshot& s) {
        if (pause && s.done > (256u << 10) && !sent.exchange(true)) control_tx.send(JobControl::Pause);
      });
      JobResult result =
          base::block_on(rt, run_job(std::move(request), std::move(config), control_rx, routes_rx, sink));
      test::record_completion(result);
      return result;
    };
    const JobResult paused = run(true);
    const auto* outcome = std::get_if<JobOutcome>(&paused);
    ASSERT_TRUE(outcome && std::holds_alternative<job_outcomes::Paused>(*outcome)) << test::describe(paused);
    c.change();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = test::read_file(part);
    const JobResult resumed = run(false);
    const auto* done = test::completed(resumed);
    ASSERT_NE(done, nullptr) << test::describe(resumed);
    EXPECT_EQ(done->path, dir / c.finished_as);
    EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
    if (fs::exists(part)) EXPECT_EQ(test::read_file(part), before);
    EXPECT_EQ(fs::exists(part), done->path != dir / "x.bin") << "the other file went, or ours was left";
  }
}

}  // namespace
}  // namespace kelp::engine
