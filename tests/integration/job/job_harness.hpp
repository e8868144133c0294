#pragma once
// A download job run in this process, the way the manager's job runner runs
// it: run_job on a multi-threaded runtime, a route list holding the system's
// default route (loopback servers are reached through it), a fresh control
// channel per start, and a progress sink that keeps every snapshot.
//
// Plus what the end-to-end tests compare against: files of known content in
// temp folders, and the digest of such content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "engine/download/job.hpp"
#include "support/job_results.hpp"
#include "support/snapshots.hpp"

namespace kelp::engine::test_job {

class JobHarness {
 public:
  JobHarness();
  ~JobHarness();
  JobHarness(const JobHarness&) = delete;
  JobHarness& operator=(const JobHarness&) = delete;

  // What the manager would hand a start of an item with these links.
  static JobRequest request(const std::vector<std::string>& links, const std::filesystem::path& dir,
                            std::optional<std::string_view> checksum = std::nullopt);
  // The settings of a start with 8 connections per network and no limit.
  static JobConfig config();

  // Runs one start to its end. `on_snapshot` sees each snapshot as it is
  // published, on the job's task; it may call control().
  JobResult run(JobRequest request, JobConfig config, std::function<void(const Snapshot&)> on_snapshot = {});

  // Sets the control value of the running start (any thread).
  void control(JobControl value);

  // The snapshots of the last start, oldest first.
  std::vector<Snapshot> snapshots() const;

 private:
  base::Runtime runtime_{4};  // first: outlives the channels and the job
  std::optional<RoutesSender> routes_tx_;
  std::optional<RoutesReceiver> routes_rx_;
  std::mutex mutex_;
  std::optional<base::WatchSender<JobControl>> control_;  // guarded by mutex_
  test::SnapshotRecorder snapshots_;
};

// The bytes handed to the disk never go down while one start runs.
void expect_done_never_falls(const std::vector<Snapshot>& snapshots);

// Content that is never all zeros and differs in every MiB, so that bytes
// written at the wrong offset show: one random MiB, each copy stamped with
// its index. Deterministic for a seed.
class Pattern {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  explicit Pattern(std::uint64_t seed);
  // Bytes [offset, offset + n) of the content.
  std::string slice(std::uint64_t offset, std::size_t n) const;
  // Writes the first `size` bytes to `path` and returns their SHA-256.
  std::string write(const std::filesystem::path& path, std::uint64_t size) const;

 private:
  void block(std::uint64_t index, char* out) const;
  std::string base_;
};

// Whether both files hold the same bytes; reads them in 1 MiB blocks.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// The files in `dir`, by name.
std::vector<std::string> files_in(const std::filesystem::path& dir);

}  // namespace kelp::engine::test_job
