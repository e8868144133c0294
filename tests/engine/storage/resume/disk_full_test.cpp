// A download that runs out of space: on a small tmpfs of its own, the disk
// writer's failure reaches the job as EngineError::Disk, and the journal it
// leaves claims nothing that did not reach the part file.
//
// Needs root (a private mount namespace and a tmpfs mount); skipped without.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "engine/core/error.hpp"
#include "engine/storage/disk_writer.hpp"
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::uint64_t kSize = 16u << 20;
constexpr std::uint64_t kBatch = 256u << 10;

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount lives in a namespace of this process alone and goes with it.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "cannot make / private";
    char tmpl[] = "/tmp/kelp-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A ranged download of kSize bytes into the small file system.
  PathQuery query(const std::string& name) const {
    PathQuery q;
    q.dir = dir_;
    q.first_link = "https://example.test/" + name;
    q.probe_file_name = name;
    q.size = kSize;
    q.accepts_ranges = true;
    return q;
  }

  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(DiskFull, NoSpaceIsADiskErrorAndTheJournalClaimsOnlyWhatWasWritten) {
  const std::string source = test::random_bytes(kSize, 7);
  std::mt19937_64 rng(7);

  const PathQuery q = query("big.bin");
  JobPaths paths = choose_paths(q);
  auto file = open_part(paths.part, kSize, true);
  ASSERT_TRUE(file) << file.error().to_string();  // sparse: 16 MiB fit in 4 MiB
  DiskWriter writer = spawn_disk_writer(std::move(*file), {});
  auto journal = [&](RangeSet done) {
    Journal j;
    j.urls = {*q.first_link};
    j.size = kSize;
    j.file_name = paths.file_name;
    j.done = std::move(done);
    return j;
  };
  ASSERT_TRUE(write_journal(paths.journal, journal({})));

  std::vector<std::uint64_t> order;
  for (std::uint64_t at = 0; at < kSize; at += kBatch) order.push_back(at);
  std::shuffle(order.begin(), order.end(), rng);

  base::Runtime rt(2);
  const std::optional<EngineError> failure = base::block_on(rt, [&]() -> awaitable<std::optional<EngineError>> {
    std::size_t n = 0;
    for (std::uint64_t at : order) {
      Batch b = writer.take_batch(kBatch);
      b.append(source.data() + at, kBatch);
      if (auto r = co_await writer.write(at, std::move(b)); !r) co_return EngineError::disk(r.error());
      if (++n % 4 == 0) {
        // A checkpoint. A journal that no longer fits keeps the previous one.
        auto flushed = co_await writer.flush();
        if (!flushed) co_return EngineError::disk(flushed.error());
        (void)write_journal(paths.journal, journal(std::move(*flushed)));
      }
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(failure.has_value()) << "16 MiB fitted into a 4 MiB file system";
  EXPECT_TRUE(failure->is(EngineError::Kind::Disk));
  const auto* disk = failure->get<engine_errors::Disk>();
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->error.os_code(), ENOSPC);
  EXPECT_EQ(failure->to_string(), "disk: No space left on device (os error 28)");

  // The stop after a failure: a last flush, and a journal only when it succeeds.
  base::block_on(rt, [&]() -> awaitable<void> {
    if (auto flushed = co_await writer.flush()) (void)write_journal(paths.journal, journal(std::move(*flushed)));
    co_await writer.close();
  }());

  auto left = read_journal(paths.journal);
  ASSERT_TRUE(left) << "the journal became unreadable";
  EXPECT_LT(left->done.total(), kSize);
  std::ifstream in(paths.part, std::ios::binary);
  std::vector<std::uint8_t> part((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(part.size(), kSize);
  for (const auto& r : left->done) {
    EXPECT_EQ(std::memcmp(part.data() + r.start, source.data() + r.start, r.length()), 0)
        << "claimed [" << r.start << ", " << r.end << ") holds other bytes";
  }
}

// A journal that cannot be written on a full disk leaves no temporary, and
// the removal of a job's files takes one that a cut-off write left: no
// ".kelp-journal.tmp" stays for good where no journal names the part file.
TEST_F(DiskFull, AJournalThatCannotBeWrittenLeavesNoTemporary) {
  const PathQuery q = query("small.bin");
  JobPaths paths = choose_paths(q);
  const fs::path temporary = paths.journal.string() + ".tmp";
  {
    std::ofstream fill(dir_ / "filler", std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  Journal j;
  j.urls = {*q.first_link};
  j.size = kSize;
  j.file_name = paths.file_name;
  j.done.insert(0, kBatch);
  ASSERT_FALSE(write_journal(paths.journal, j)) << "the journal fitted on a full disk";
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(paths.journal));

  fs::remove(dir_ / "filler");
  test::write_file(temporary, "{\"version\"");  // as a kill in the middle of a write leaves it
  remove_job_files(paths);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DiskFull, EveryWriterOfAFullDiskReportsNoSpace) {
  // Range tasks writing side by side: whichever of them, or the checkpoint,
  // meets the stopped writer first, each sees the disk's own error.
  const PathQuery q = query("wide.bin");
  JobPaths paths = choose_paths(q);
  auto file = open_part(paths.part, kSize, true);
  ASSERT_TRUE(file) << file.error().to_string();
  DiskWriter writer = spawn_disk_writer(std::move(*file), {});
  constexpr int kTasks = 8;
  std::vector<std::optional<IoError>> seen(kTasks + 1);

  base::Runtime rt(4);
  base::block_on(rt, [&]() -> awaitable<void> {
    auto task = [&](int k) -> awaitable<void> {
      // Round its own share until the writer refuses.
      const std::uint64_t share = kSize / kTasks;
      const std::uint64_t base = share * static_cast<std::uint64_t>(k);
      const std::vector<std::uint8_t> bytes(kBatch, static_cast<std::uint8_t>(k + 1));
      for (std::uint64_t at = 0;; at = (at + kBatch) % share) {
        Batch b = writer.take_batch(kBatch);
        b.append(bytes.data(), bytes.size());
        if (auto r = co_await writer.write(base + at, std::move(b)); !r) {
          seen[static_cast<std::size_t>(k)] = r.error();
          co_return;
        }
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<void>> running;
    for (int k = 0; k < kTasks; ++k) {
      running.push_back(boost::asio::co_spawn(ex, task(k), boost::asio::use_future));
    }
    for (auto& r : running) r.wait();
    auto flushed = co_await writer.flush();
    if (!flushed) seen[kTasks] = flushed.error();
    co_await writer.close();
  }());
  int failed = 0;
  for (const auto& e : seen) {
    if (!e) continue;
    ++failed;
    EXPECT_EQ(e->to_string(), "No space left on device (os error 28)");
  }
  EXPECT_EQ(failed, kTasks + 1) << "16 MiB fitted into a 4 MiB file system";
}

}  // namespace
}  // namespace kelp::engine
