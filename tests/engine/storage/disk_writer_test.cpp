/*
 * Exercises the part file and the writer that saves downloaded batches to it on a thread of its
 * own. A test opens a file, moves it into spawn_disk_writer, fills batches, queues them with write
 * and then uses flush or close to wait for the results. Errors surface late: a write can be
 * accepted and still fail on disk, and the writer then reports that error to later callers. Other
 * tests follow the storage and budget that a batch holds until it is written or dropped.
 */
#include "engine/storage/disk_writer.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "support/range_sets.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

class DiskTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Opening an ofstream this way cuts the file to zero first, so old content is replaced. The
  // temporary stream closes at the end of the statement, which puts the bytes in the file before
  // the caller goes on.
  static void write_all(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static Batch batch_of(const DiskWriter& w, const std::string& s) {
    // One byte more than needed, so that append has room for the whole string and an empty string
    // still asks for a nonzero capacity.
    Batch b = w.take_batch(s.size() + 1);
    b.append(s.data(), s.size());
    return b;
  }

  // Blocks the test thread until the coroutine has finished. The tests rely on this: their lambdas
  // capture locals by reference, and the lambda object itself lives just until the end of the
  // statement that calls run_coro.
  template <class T>
  T run_coro(awaitable<T> task) {
    return base::block_on(rt_, std::move(task));
  }

  // Declared first and so destroyed last in the fixture. Writers are locals of the test bodies and
  // are gone before it.
  base::Runtime rt_{2};
  test::TempDir tmp_{"kelp-disk"};
  const fs::path dir_ = tmp_.path();
};

using test::set_of;

TEST_F(DiskTest, OpenPartSizesOnlyWhenNeeded) {
  const fs::path p = dir_ / "a.kelp";
  {
    auto f = open_part(p, 1'000'000, true);
    ASSERT_TRUE(f) << f.error().to_string();
  }
  EXPECT_EQ(fs::file_size(p), 1'000'000u);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Storing 1,000,000 bytes in full would take 1954 of them,
  // or 1,000,448 bytes, so a smaller total means the range was never filled.
  EXPECT_LT(st.st_blocks * 512, 1'000'000);  // a hole, not written zeros
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_all(p, std::string(100, 'x'));
  ASSERT_TRUE(open_part(p, 100, false));  // resumed with the right length: untouched
  EXPECT_EQ(read_all(p), std::string(100, 'x'));
  ASSERT_TRUE(open_part(p, std::nullopt, false));  // no size: length never changed
  EXPECT_EQ(fs::file_size(p), 100u);
  ASSERT_TRUE(open_part(p, 0, true));
  EXPECT_EQ(fs::file_size(p), 0u);

  // The parent folder is not created on demand.
  EXPECT_FALSE(open_part(dir_ / "missing" / "a.kelp", 10, true));
}

TEST_F(DiskTest, OpenPartDoesNotFollowSymbolicLinks) {
  const fs::path victim = dir_ / "victim";
  write_all(victim, "precious");
  fs::create_symlink(victim, dir_ / "b.kelp");
  fs::create_symlink(dir_ / "nowhere", dir_ / "c.kelp");  // dangling
  // Size 0 makes a followed link show: the victim would be cut to nothing, and its content is
  // checked below.
  auto r = open_part(dir_ / "b.kelp", 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ELOOP);
  // Creating a file through a followed dangling link would make its target appear, hence the check
  // that "nowhere" does not exist.
  EXPECT_FALSE(open_part(dir_ / "c.kelp", 10, true));
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(DiskTest, WritesFlushesAndInitialRanges) {
  const fs::path p = dir_ / "w.kelp";
  auto f = open_part(p, 40, true);
  ASSERT_TRUE(f);
  // Ranges are half-open, so {0, 10} stands for 10 bytes. The writer takes them as given and does
  // not check the file, which holds zeros there.
  DiskWriter w = spawn_disk_writer(std::move(*f), set_of({{0, 10}}));
  EXPECT_EQ(w.written_bytes(), 10u);
  EXPECT_EQ(w.free_slots(), 64u);
  auto flushed = run_coro([&]() -> awaitable<Result<RangeSet, IoError>> {
    // With nothing queued, a flush reports just the initial ranges.
    auto first = co_await w.flush();
    EXPECT_TRUE(first && *first == set_of({{0, 10}}));
    Batch b = batch_of(w, "0123456789");
    auto r = co_await w.write(20, std::move(b));
    EXPECT_TRUE(r);
    Batch c = batch_of(w, "abcdefghij");
    r = co_await w.write(30, std::move(c));
    EXPECT_TRUE(r);
    co_return co_await w.flush();
  }());
  ASSERT_TRUE(flushed);
  // The writes at 20 and 30 touch and merge into {20, 40}; with the initial 10 bytes that makes 30
  // written.
  EXPECT_EQ(*flushed, set_of({{0, 10}, {20, 40}}));
  EXPECT_EQ(w.written_ranges(), set_of({{0, 10}, {20, 40}}));
  EXPECT_EQ(w.written_bytes(), 30u);
  run_coro(w.close());
  EXPECT_EQ(read_all(p), std::string(20, '\0') + "0123456789abcdefghij");
}

TEST_F(DiskTest, WritesGrowAFileOfUnknownSize) {
  const fs::path p = dir_ / "grow.kelp";
  auto f = open_part(p, std::nullopt, true);
  ASSERT_TRUE(f);
  DiskWriter w = spawn_disk_writer(std::move(*f), {});
  run_coro([&]() -> awaitable<void> {
    Batch b = batch_of(w, "tail");
    // Four bytes at offset 1000 leave a file of 1004. No flush is called, so close must not return
    // before the queued write is done.
    co_await w.write(1'000, std::move(b));
    co_await w.close();
  }());
  EXPECT_EQ(fs::file_size(p), 1'004u);
}

TEST_F(DiskTest, TruncateEmptiesFileAndRanges) {
  const fs::path p = dir_ / "t.kelp";
  auto f = open_part(p, std::nullopt, true);
  ASSERT_TRUE(f);
  DiskWriter w = spawn_disk_writer(std::move(*f), set_of({{0, 5}}));
  auto r = run_coro([&]() -> awaitable<Result<void, IoError>> {
    Batch b = batch_of(w, "hello");
    co_await w.write(0, std::move(b));
    // The write may still be queued here. Both it and the initial {0, 5} must be gone afterwards,
    // so truncate has to take effect behind earlier writes.
    co_return co_await w.truncate();
  }());
  EXPECT_TRUE(r);
  EXPECT_EQ(w.written_bytes(), 0u);
  EXPECT_EQ(fs::file_size(p), 0u);
  run_coro(w.close());
}

TEST_F(DiskTest, FailedWriteStopsTheWriterAndEveryoneSeesItsError) {
  // /dev/full refuses every write with ENOSPC.
  auto f = PartFile::open("/dev/full", false);
  ASSERT_TRUE(f);
  DiskWriter w = spawn_disk_writer(std::move(*f), {});
  // Carries the results out of the coroutine, because the ASSERT macros contain a plain return,
  // which a coroutine may not use.
  struct Seen {
    Result<void, IoError> behind;  // queued right behind the failing write, or refused
    Result<RangeSet, IoError> first = IoError::other("");
    Result<RangeSet, IoError> second = IoError::other("");
    Result<void, IoError> later_write;
  };
  Seen seen = run_coro([&]() -> awaitable<Seen> {
    Seen s;
    Batch b = batch_of(w, "x");
    EXPECT_TRUE(co_await w.write(0, std::move(b)));  // queued: fine so far
    Batch queued_behind = batch_of(w, "y");
    // The writer thread may or may not have hit the error by now, so the check below accepts
    // success as well as ENOSPC.
    s.behind = co_await w.write(1, std::move(queued_behind));
    s.first = co_await w.flush();
    s.second = co_await w.flush();
    Batch c = batch_of(w, "z");
    s.later_write = co_await w.write(2, std::move(c));
    co_await w.close();  // ended already: returns at once
    co_return s;
  }());
  // Whoever asks, and however late, learns why the writer stopped.
  if (!seen.behind) EXPECT_EQ(seen.behind.error().os_code(), ENOSPC);
  ASSERT_FALSE(seen.first);
  EXPECT_EQ(seen.first.error().os_code(), ENOSPC);
  ASSERT_FALSE(seen.second);
  EXPECT_EQ(seen.second.error().to_string(), "No space left on device (os error 28)");
  ASSERT_FALSE(seen.later_write);
  EXPECT_EQ(seen.later_write.error().os_code(), ENOSPC);
  // Failed and dropped batches do not count as written, and their queue slots are free again.
  EXPECT_EQ(w.written_bytes(), 0u);
  EXPECT_EQ(w.free_slots(), 64u);
}

// The budget is what bounds every download's batches together: each byte must
// come back, written or dropped.
TEST_F(DiskTest, WhatABatchDrewFromABudgetGoesBackWrittenOrDropped) {
  base::ByteBudget budget(1 << 20);
  auto f = open_part(dir_ / "leased.kelp", std::nullopt, true);
  ASSERT_TRUE(f);
  DiskWriter ok = spawn_disk_writer(std::move(*f), {});
  auto full = PartFile::open("/dev/full", false);
  ASSERT_TRUE(full);
  DiskWriter failing = spawn_disk_writer(std::move(*full), {});
  run_coro([&]() -> awaitable<void> {
    // The whole 1000 bytes stay charged although just 3 are filled, as in_use shows.
    Batch b = ok.take_batch(1000, co_await budget.acquire(1000));
    b.append("abc", 3);
    EXPECT_EQ(budget.in_use(), 1000u);
    EXPECT_TRUE(co_await ok.write(0, std::move(b)));
    EXPECT_TRUE(co_await ok.flush());
    EXPECT_EQ(budget.in_use(), 0u);
    // The first write fails; those queued behind it, or refused, are dropped.
    for (std::uint64_t i = 0; i < 4; ++i) {
      // At most 4000 of the 1,048,576 bytes are out at once, so acquire has no need to wait. The
      // write results are ignored because it depends on timing which ones are refused.
      Batch x = failing.take_batch(1000, co_await budget.acquire(1000));
      x.append("x", 1);
      (void)co_await failing.write(i, std::move(x));
    }
    EXPECT_FALSE(co_await failing.flush());
    co_await ok.close();
  }());
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(read_all(dir_ / "leased.kelp"), "abc");
}

TEST_F(DiskTest, AWriterClosedWithoutAFailureHasStopped) {
  auto f = PartFile::open(dir_ / "p.kelp", false);
  ASSERT_TRUE(f);
  DiskWriter w = spawn_disk_writer(std::move(*f), {});
  auto late = run_coro([&]() -> awaitable<Result<RangeSet, IoError>> {
    co_await w.close();
    co_return co_await w.flush();
  }());
  ASSERT_FALSE(late);
  // A plain close leaves no disk error to pass on, so late callers get this BrokenPipe error in
  // place of an OS one.
  EXPECT_EQ(late.error().to_string(), "disk writer stopped");
  EXPECT_EQ(late.error().kind(), IoError::Kind::BrokenPipe);
}

TEST_F(DiskTest, FailedFlushStaysFailed) {
  // fdatasync on a FIFO fails (EINVAL). Swapping a regular file in under the
  // same descriptor afterwards stands in for a kernel that reports a lost
  // writeback once and then says all is well.
  const fs::path fifo = dir_ / "fifo.kelp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = PartFile::open(fifo, false);
  ASSERT_TRUE(f);
  // Noted before the file moves into the writer, since the swap below needs the number.
  const int fd = f->native_handle();
  DiskWriter w = spawn_disk_writer(std::move(*f), {});
  // Has to finish before the swap, or the writer might sync the regular file and succeed.
  auto first = run_coro(w.flush());
  ASSERT_FALSE(first);
  const int regular = ::open((dir_ / "plain").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(regular, 0);
  // dup2 replaces the FIFO under the same number, unnoticed by the writer. A sync would now
  // succeed, so the second error must be the remembered first one.
  ASSERT_EQ(::dup2(regular, fd), fd);
  ::close(regular);
  auto second = run_coro(w.flush());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // The writer itself keeps running: a failed flush is not a failed write.
  auto r = run_coro([&]() -> awaitable<Result<void, IoError>> {
    Batch b = batch_of(w, "ok");
    co_return co_await w.write(0, std::move(b));
  }());
  EXPECT_TRUE(r);
  run_coro(w.close());
  EXPECT_EQ(read_all(dir_ / "plain"), "ok");
}

TEST_F(DiskTest, LastHandleGoneWritesEverythingThenCloses) {
  const fs::path p = dir_ / "drop.kelp";
  auto f = open_part(p, 64 * 1024, true);
  ASSERT_TRUE(f);
  const int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // Added while the file is still open, so the writer's closing of it cannot be missed.
  ASSERT_GE(::inotify_add_watch(in, p.c_str(), IN_CLOSE_WRITE), 0);
  std::string expect(64 * 1024, '\0');
  {
    // Neither flush nor close is called on this writer. Leaving the scope drops the last handle
    // with writes possibly still queued, and they must reach the file regardless.
    DiskWriter w = spawn_disk_writer(std::move(*f), {});
    run_coro([&]() -> awaitable<void> {
      for (int i = 0; i < 64; ++i) {
        // Neighbouring chunks get different letters, so one that is lost or lands in the wrong
        // place changes the content.
        std::string chunk(1024, static_cast<char>('a' + i % 26));
        expect.replace(static_cast<std::size_t>(i) * 1024, 1024, chunk);
        Batch b = batch_of(w, chunk);
        co_await w.write(static_cast<std::uint64_t>(i) * 1024, std::move(b));
      }
    }());
  }
  alignas(inotify_event) char buf[4096];
  ASSERT_GT(::read(in, buf, sizeof buf), 0);  // blocks until the writer closed the file
  ::close(in);
  EXPECT_EQ(read_all(p), expect);
}

TEST_F(DiskTest, BatchesComeBackToThePool) {
  const fs::path p = dir_ / "pool.kelp";
  auto f = open_part(p, std::nullopt, true);
  ASSERT_TRUE(f);
  auto pool = BatchPool::create();
  DiskWriter w = spawn_disk_writer(std::move(*f), {}, pool);
  const std::uint8_t* storage = nullptr;
  std::size_t spare = 0;  // the other slices of the first region
  run_coro([&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      Batch b = w.take_batch(256 * 1024);
      // The first round records the address that the later rounds must get again, and how many
      // buffers are free while this one is out.
      if (storage == nullptr) {
        storage = b.data();
        spare = pool->free_count();
      }
      EXPECT_EQ(b.data(), storage) << "a new allocation for batch " << i;
      const std::string s = "batch";
      b.append(s.data(), s.size());
      co_await w.write(static_cast<std::uint64_t>(i) * 5, std::move(b));
      co_await w.flush();  // the write is done, so its storage is back
    }
  }());
  // The one buffer in use is back and no further region was allocated in 100 rounds.
  EXPECT_EQ(pool->free_count(), spare + 1);
  run_coro(w.close());

  Batch small = pool->take(10);
  EXPECT_EQ(small.capacity(), 256u * 1024);  // a larger free buffer serves a smaller ask
  EXPECT_EQ(small.append("0123456789abc", 13), 13u);
  // Of 262,144 bytes 13 are taken and this adds 262,127, which leaves 4 for the last append.
  const std::string most(small.capacity() - 17, 'x');
  EXPECT_EQ(small.append(most.data(), most.size()), most.size());
  EXPECT_EQ(small.append("0123456789", 10), 4u);  // never past the capacity
}

TEST_F(DiskTest, TheThreadIsNamed) {
  auto f = open_part(dir_ / "n.kelp", std::nullopt, true);
  ASSERT_TRUE(f);
  DiskWriter w = spawn_disk_writer(std::move(*f), {});
  run_coro(w.flush());  // the thread is surely running and named by now
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The comm file ends in a newline. A thread that exits during the scan reads as empty and is
    // passed over.
    if (read_all(task.path() / "comm") == "kelp-disk\n") found = true;
  }
  EXPECT_TRUE(found);
  run_coro(w.close());
}

}  // namespace
}  // namespace kelp::engine
