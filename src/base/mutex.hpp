#pragma once

// A std::mutex that clang's -Wthread-safety can see: libstdc++'s own mutex carries no
// capability annotations, so members marked KELP_GUARDED_BY(mu_) would go unchecked.

#include <mutex>

#if defined(__clang__)
#define KELP_TSA(x) __attribute__((x))
#else
#define KELP_TSA(x)
#endif

#define KELP_CAPABILITY(x) KELP_TSA(capability(x))
#define KELP_SCOPED_CAPABILITY KELP_TSA(scoped_lockable)
#define KELP_GUARDED_BY(x) KELP_TSA(guarded_by(x))
#define KELP_PT_GUARDED_BY(x) KELP_TSA(pt_guarded_by(x))
#define KELP_REQUIRES(...) KELP_TSA(requires_capability(__VA_ARGS__))
#define KELP_ACQUIRE(...) KELP_TSA(acquire_capability(__VA_ARGS__))
#define KELP_RELEASE(...) KELP_TSA(release_capability(__VA_ARGS__))
#define KELP_EXCLUDES(...) KELP_TSA(locks_excluded(__VA_ARGS__))
#define KELP_NO_THREAD_SAFETY_ANALYSIS KELP_TSA(no_thread_safety_analysis)

namespace kelp::base {

class KELP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KELP_ACQUIRE() { m_.lock(); }
  void unlock() KELP_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Scoped lock; unlock()/lock() let a condition_variable_any wait on it.
class KELP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KELP_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KELP_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() KELP_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() KELP_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace kelp::base
