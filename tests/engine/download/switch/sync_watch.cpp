/*
 * Takes the place of the C library's fsync, ftruncate and unlink in the executable, and passes
 * each call to the kernel with a direct system call, since calling the library's name would come
 * back here. One process-wide Watch behind a mutex holds the paths, the kill step and the
 * counters. watch_syncs fills it and clears the counters, the three calls update them while it is
 * on, and sync_record copies them out, also after stop_watching_syncs.
 */
#include "sync_watch.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/storage/journal.hpp"

namespace kelp::test {
namespace {

struct Watch {
  std::mutex mutex;
  bool on = false;
  std::string dir, part, journal;
  SyncStep kill_at = SyncStep::None;
  SyncRecord record;
};

// Built on first use, so a call made during static initialisation already finds a constructed
// watch.
Watch& state() {
  static Watch w;
  return w;
}

// Compares device and inode, since a descriptor carries no path; lstat makes a symlink at `path`
// count as itself, not as its target.
bool is(int fd, const std::string& path) {
  struct stat a{};
  struct stat b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool missing(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the journal at `path` claims any byte of the part file for done. A
// journal with nothing done only says whose the part file is.
bool claims_bytes(const std::string& path) {
  if (missing(path)) return false;
  auto journal = engine::read_journal(path);
  return journal && !journal->done.empty();
}

// Called before an unlink of `path` (relative to the current folder).
void before_unlink(Watch& w, const std::string& path) {
  // A comparison of text: the path must be spelled as watch_syncs built it, or the deletion is not
  // counted.
  if (path == w.journal) {
    ++w.record.journals_removed;
    if (!missing(w.part)) ++w.record.journal_before_part;
  }
  if (path == w.journal || path == w.part) w.record.synced_after_removal = false;
}

void die_at(const Watch& w, SyncStep step) {
  if (w.kill_at == step) ::kill(::getpid(), SIGKILL);
}

}  // namespace

void watch_syncs(const std::filesystem::path& part, SyncStep kill_at) {
  Watch& w = state();
  std::lock_guard lock(w.mutex);
  w.on = true;
  w.dir = part.parent_path().string();
  w.part = part.string();
  w.journal = part.string() + "-journal";
  w.kill_at = kill_at;
  w.record = {};
}

SyncRecord sync_record() {
  Watch& w = state();
  std::lock_guard lock(w.mutex);
  return w.record;
}

void stop_watching_syncs() {
  Watch& w = state();
  std::lock_guard lock(w.mutex);
  w.on = false;
}

}  // namespace kelp::test

using kelp::test::state;

// The errno of the call is the kernel's: the looks above it may change errno,
// the call comes last.
extern "C" int fsync(int fd) {
  auto& w = state();
  std::unique_lock lock(w.mutex);
  if (!w.on || !kelp::test::is(fd, w.dir)) {
    // Syncs of other files run outside the lock, so they do not wait for one another.
    lock.unlock();
    return static_cast<int>(::syscall(SYS_fsync, fd));
  }
  // Without the emptied count, the sync of a new download's journal with nothing done would match
  // too.
  if (w.record.emptied > 0 && !kelp::test::missing(w.journal) && !kelp::test::claims_bytes(w.journal)) {
    kelp::test::die_at(w, kelp::test::SyncStep::JournalReplacedSync);
  }
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  if (rc == 0) w.record.synced_after_removal = true;
  return rc;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  auto& w = state();
  std::unique_lock lock(w.mutex);
  if (!w.on || length != 0 || !kelp::test::is(fd, w.part)) {
    lock.unlock();
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
  }
  ++w.record.emptied;
  if (kelp::test::missing(w.journal)) ++w.record.unsafe;
  kelp::test::die_at(w, kelp::test::SyncStep::BeforeEmptying);
  const int rc = static_cast<int>(::syscall(SYS_ftruncate, fd, length));
  kelp::test::die_at(w, kelp::test::SyncStep::AfterEmptying);
  return rc;
}

extern "C" int unlink(const char* path) noexcept {
  auto& w = state();
  {
    std::lock_guard lock(w.mutex);
    if (w.on) kelp::test::before_unlink(w, path);
  }
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
