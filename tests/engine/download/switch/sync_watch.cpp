#include "sync_watch.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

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
  bool journal_gone_for_good = false;
  SyncRecord record;
};

Watch& state() {
  static Watch w;
  return w;
}

bool is(int fd, const std::string& path) {
  struct stat a{};
  struct stat b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool missing(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the journal at `path` can make a start take any byte of the part
// file for done: it is there with done ranges. A journal with nothing done
// only says whose the part file is.
bool claims_bytes(const std::string& path) {
  if (missing(path)) return false;
  auto journal = engine::read_journal(path);
  return journal && !journal->done.empty();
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
  w.journal_gone_for_good = false;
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
    lock.unlock();
    return static_cast<int>(::syscall(SYS_fsync, fd));
  }
  if (kelp::test::missing(w.journal)) kelp::test::die_at(w, kelp::test::SyncStep::JournalGoneSync);
  const bool gone = !kelp::test::claims_bytes(w.journal);
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  if (rc == 0) w.journal_gone_for_good = gone;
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
  // A journal made again with done ranges after the sync counts as much as
  // one never deleted.
  if (!w.journal_gone_for_good || kelp::test::claims_bytes(w.journal)) ++w.record.unsafe;
  kelp::test::die_at(w, kelp::test::SyncStep::BeforeEmptying);
  const int rc = static_cast<int>(::syscall(SYS_ftruncate, fd, length));
  kelp::test::die_at(w, kelp::test::SyncStep::AfterEmptying);
  return rc;
}
