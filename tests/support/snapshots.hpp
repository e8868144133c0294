#pragma once
// SnapshotRecorder: a progress sink that keeps every snapshot a job
// publishes, for a test to look at while the job runs or after it ended.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/download/job_contract.hpp"
#include "engine/download/snapshot.hpp"

namespace kelp::test {

class SnapshotRecorder {
 public:
  using Check = std::function<bool(const engine::Snapshot&)>;

  // Records each snapshot, then hands it to `also` when given (on the job's
  // task, outside the recorder's lock: it may call into the job's control).
  // The recorder must outlive the job.
  engine::ProgressSink sink(std::function<void(const engine::Snapshot&)> also = {}) {
    return engine::ProgressSink([this, also = std::move(also)](engine::Snapshot s) {
      {
        std::lock_guard lock(mu_);
        all_.push_back(s);
      }
      cv_.notify_all();
      if (also) also(s);
    });
  }

  // Oldest first.
  std::vector<engine::Snapshot> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Forgets what was recorded, for the next start.
  void clear() {
    std::lock_guard lock(mu_);
    all_.clear();
    ended_ = false;
  }
  bool any(const Check& check) const {
    std::lock_guard lock(mu_);
    return std::any_of(all_.begin(), all_.end(), check);
  }

  // Blocks until a snapshot passes `check` (true) or end() is called first (false).
  bool wait_for(const Check& check) {
    std::unique_lock lock(mu_);
    std::size_t looked = 0;
    for (;;) {
      for (; looked < all_.size(); ++looked) {
        if (check(all_[looked])) return true;
      }
      if (ended_) return false;
      cv_.wait(lock);
    }
  }
  // The job ended: wait_for gives up once it has seen every snapshot.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<engine::Snapshot> all_;  // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
};

}  // namespace kelp::test
