/*
 * Blocks pwrite calls on a condition variable until a test grants permits or opens the gate, then
 * makes the real system call. Test and writer threads share one state under one mutex.
 */
#include "write_gate.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace kelp::test {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::string dir;  // with a trailing slash; empty while nothing is gated
  bool open = false;
  std::size_t permits = 0;
  std::size_t waiting = 0;
  std::size_t done = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

std::string path_of(int fd) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  // readlink adds no terminator, so the length comes from n; a failure gives an empty path, which
  // is never gated.
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void gate_writes(const std::filesystem::path& dir) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  // Canonical, as the /proc links are resolved paths; the slash keeps "bad" from matching "bad2".
  g.dir = std::filesystem::canonical(dir).string() + "/";
  g.open = false;
  g.permits = 0;
  // `waiting` is not reset: writers still blocked decrement it themselves, and from zero it would
  // wrap.
  g.done = 0;
}

void allow_writes(std::size_t n) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.permits += n;
  g.changed.notify_all();
}

void open_gate() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.open = true;
  g.changed.notify_all();
}

std::size_t writes_waiting() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.waiting;
}

std::size_t writes_done() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.done;
}

}  // namespace kelp::test

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  auto& g = kelp::test::gate();
  std::unique_lock lock(g.mutex);
  const bool gated = !g.dir.empty() && !g.open && kelp::test::path_of(fd).starts_with(g.dir);
  if (gated) {
    ++g.waiting;
    g.changed.wait(lock, [&] { return g.open || g.permits > 0; });
    --g.waiting;
    // An open gate uses no permit, as there may be none to take.
    if (!g.open) --g.permits;
  }
  lock.unlock();
  // A direct system call, since calling pwrite here would recurse.
  const auto n = static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, size, offset));
  if (gated) {
    lock.lock();
    ++g.done;
  }
  return n;
}
