// Kill and resume: a child process copies a 256 MiB file through the disk
// writer with journal checkpoints (resume/child.cpp) and is killed with
// SIGKILL at random moments, then started again, until the file is complete.
// After every kill the journal, when there is one, must read, and every range
// it calls done must hold the source's bytes; every finished file must have
// the source's SHA-256.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/process.hpp"

#ifndef KELP_RESUME_ROUNDS
#define KELP_RESUME_ROUNDS 100
#endif
// Kills land within this long after a start (0: within the time a whole
// copy takes). A short window keeps the suite quick: each round then copies
// a slice, and a download takes several rounds.
#ifndef KELP_RESUME_WINDOW_MS
#define KELP_RESUME_WINDOW_MS 400
#endif
// Whether this executable registers the harness's own test; of the
// executables built from this file, one does.
#ifndef KELP_RESUME_HARNESS
#define KELP_RESUME_HARNESS 1
#endif

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 256ull << 20;

// A read-only mapping of a whole file.
class Mapped {
 public:
  explicit Mapped(const fs::path& p) {
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    size_ = fs::file_size(p);
    if (size_ > 0) data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  std::uint64_t size() const { return size_; }
  bool ok() const { return size_ == 0 || data_ != nullptr; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  std::uint64_t size_ = 0;
};

std::string sha256_of(const Mapped& m) {
  return test::sha256_hex(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
}

// tmpfs when there is one: the test is about crash consistency, not the disk.
fs::path scratch_root() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Starts args[0] with its standard output on a pipe whose read end goes to
// `ready_fd`.
pid_t spawn_with_ready_pipe(const std::vector<std::string>& args, int* ready_fd) {
  test::ChildIo io;
  const test::PipedChild child = test::spawn_piped(args, io);
  *ready_fd = child.out;
  return child.pid;
}

// Waits for the child for at most `limit` (counted from its start, or from
// its readiness byte when `from_ready`), then kills it. The exit status, or
// nothing when it was killed.
std::optional<int> wait_or_kill(pid_t pid, int ready_fd, std::chrono::milliseconds limit, bool from_ready) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  if (pidfd >= 0) {
    if (from_ready) {
      // Readiness, or an early end (which closes the pipe too).
      pollfd r{ready_fd, POLLIN, 0};
      ::poll(&r, 1, 120'000);
    }
    pollfd p{pidfd, POLLIN, 0};
    exited = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
  }
  // Kill before the pipe closes: a child that writes its readiness byte into
  // a pipe without a reader dies of SIGPIPE, which would read as a failure.
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready_fd);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KillResume : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (scratch_root() / "kelp-resume-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "dl");
    // A deterministic random source (splitmix64 from a fixed seed).
    std::ofstream out(root_ / "source.bin", std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x6b656c70;
    for (std::uint64_t written = 0; written < kSize; written += block.size() * 8) {
      for (auto& w : block) {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        w = z ^ (z >> 31);
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    source_ = std::make_unique<Mapped>(root_ / "source.bin");
    ASSERT_TRUE(source_->ok());
    source_sha_ = sha256_of(*source_);
  }
  void TearDown() override {
    source_.reset();
    fs::remove_all(root_);
  }

  fs::path dl() const { return root_ / "dl"; }

  // The child's standard output is `ready_fd`'s pipe.
  pid_t start_child(unsigned seed, int* ready_fd) {
    return spawn_with_ready_pipe(
        {KELP_RESUME_CHILD, (root_ / "source.bin").string(), dl().string(), std::to_string(seed)}, ready_fd);
  }

  // What a killed child left must be consistent with the source.
  void check_left_behind() {
    const fs::path journal = dl() / "file.bin.kelp-journal";
    const fs::path part = dl() / "file.bin.kelp";
    if (!fs::exists(journal)) {
      // Killed before its first journal: the next start would rightly take
      // a new name; remove the orphan so that one download stays in play.
      fs::remove(part);
      return;
    }
    auto j = read_journal(journal);
    ASSERT_TRUE(j) << "an unreadable journal";
    EXPECT_EQ(j->size, kSize);
    if (!fs::exists(part)) return;  // finished, killed before the journal went
    Mapped m(part);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.size(), kSize);
    for (const auto& r : j->done) {
      ASSERT_LE(r.end, kSize);
      ASSERT_EQ(std::memcmp(m.data() + r.start, source_->data() + r.start, r.length()), 0)
          << "the journal claims [" << r.start << ", " << r.end << ") but the part file differs";
    }
  }

  // True when the target is complete (and checks it).
  bool check_finished() {
    const fs::path target = dl() / "file.bin";
    if (!fs::exists(target)) return false;
    {
      Mapped m(target);
      EXPECT_TRUE(m.ok());
      EXPECT_EQ(sha256_of(m), source_sha_);
    }
    fs::remove(target);
    fs::remove(dl() / "file.bin.kelp-journal");
    EXPECT_TRUE(fs::is_empty(dl()));
    return true;
  }

  void run(int kills_wanted) {
    // One uninterrupted run first: it checks the plain path and measures how
    // long a whole copy takes, so that kills spread over all of it.
    const auto started = Clock::now();
    int first_ready = -1;
    const pid_t first = start_child(1, &first_ready);
    ASSERT_EQ(wait_or_kill(first, first_ready, std::chrono::minutes(5), false), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_TRUE(check_finished());

    std::mt19937 rng(42);
    long window = std::max<long>(whole.count(), 20);
    if (KELP_RESUME_WINDOW_MS > 0) window = std::min<long>(window, KELP_RESUME_WINDOW_MS);
    int ready = -1;
    std::uniform_int_distribution<long> moment(0, window);
    int kills = 0;
    int finished = 1;
    for (int round = 2; kills < kills_wanted || finished < 3; ++round) {
      const pid_t pid = start_child(static_cast<unsigned>(round), &ready);
      // One kill in four is timed from the start, so that some land in the
      // choice of paths and the first journal; the rest from the copy's start.
      // Every 25th round runs to its end: a resumed download must finish too.
      const bool from_ready = rng() % 4 != 0;
      const auto limit =
          round % 25 == 0 ? std::chrono::milliseconds(std::chrono::minutes(5)) : std::chrono::milliseconds(moment(rng));
      const auto status = wait_or_kill(pid, ready, limit, from_ready);
      if (status) {
        ASSERT_EQ(*status, 0) << "the child failed in round " << round;
      } else {
        ++kills;
        check_left_behind();
        if (HasFatalFailure()) return;
      }
      if (check_finished()) ++finished;
    }
    EXPECT_GE(kills, kills_wanted);
    EXPECT_GE(finished, 3);
  }

  fs::path root_;
  std::unique_ptr<Mapped> source_;
  std::string source_sha_;
};

// Named by its kills and window (KELP_RESUME_CASE), so that a failure says
// which of the two executables built from this file failed.
TEST_F(KillResume, KELP_RESUME_CASE) { run(KELP_RESUME_ROUNDS); }

#if KELP_RESUME_HARNESS
// A child that is still writing to its readiness pipe when the kill comes
// must count as killed, never as failed: `yes` keeps the pipe full, so it is
// always in the middle of a write.
TEST(KillResumeHarness, AKilledWriterCountsAsKilled) {
  for (int round = 0; round < 20; ++round) {
    int ready = -1;
    const pid_t pid = spawn_with_ready_pipe({"/usr/bin/yes"}, &ready);
    EXPECT_EQ(wait_or_kill(pid, ready, std::chrono::milliseconds(20), false), std::nullopt) << "round " << round;
  }
}
#endif

}  // namespace
}  // namespace kelp::engine
