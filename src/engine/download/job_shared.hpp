#pragma once
// The records a running job shares with its range tasks: JobShared (one per
// job), Source (one per link the file comes from), RouteCounters (one per
// route and job) and IdleConnection (opened ahead of time, not yet taken).
//
// Ownership: JobShared and RouteCounters are held by shared_ptr by the job
// and by every range task, and live until the last of them lets go. The
// sources are built with JobShared and never leave its list (a dropped
// source is only marked dead), so a task may keep a Source& for its life.
//
// Locks: the job lock (over the scheduler), each source's link mutex and the
// idle-connection mutex are each held for a few instructions, never across a
// wait, and never two at once. Everything else that changes while tasks run
// is an atomic with a documented single writer or a read-modify-write.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/notify.hpp"
#include "base/mutex.hpp"
#include "base/url/url.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"
#include "engine/download/read_limits.hpp"
#include "engine/download/scheduler.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/options.hpp"
#include "engine/storage/disk_writer.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// Both none, or the same adapter name, index, IPv4 and IPv6 address.
bool same_bind_target(const std::optional<net::BindTarget>& a, const std::optional<net::BindTarget>& b);

// Values of Source::etag_state. Checking: one task compares bytes on disk with
// the server's after the tag first moved; the others wait for its verdict.
enum class EtagState : std::uint8_t { Unknown = 0, Stable = 1, Unstable = 2, Checking = 3 };

class Source {
 public:
  // `link` is the probe's final link; `etag_confirmed` starts the entity tag
  // as stable.
  Source(base::Url origin_link, base::Url link, std::optional<std::string> etag,
         std::optional<std::string> last_modified, bool etag_confirmed);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The link requests go to, copied under the source's mutex.
  base::Url link() const KELP_EXCLUDES(link_mutex_);
  // A refresh (job only): the new link first, then the generation, so that a
  // task that read the old generation cannot have copied the new link.
  void replace_link(base::Url link) KELP_EXCLUDES(link_mutex_);

  EtagState etag_state() const { return static_cast<EtagState>(etag_state_.load(std::memory_order_relaxed)); }
  // Written by range tasks without a lock; the last write stands.
  void set_etag_state(EtagState s) { etag_state_.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
  // Moves the state from `from` to `to` unless another task moved it first.
  bool move_etag_state(EtagState from, EtagState to) {
    auto expected = static_cast<std::uint8_t>(from);
    return etag_state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_relaxed);
  }

  const base::Url origin_link;                     // as the item gives it; probed again at a refresh
  const std::optional<std::string> etag;           // strong tag of the probe
  const std::optional<std::string> last_modified;  // Last-Modified of the probe
  std::atomic<std::uint64_t> active{0};            // range tasks on this source
  std::atomic<std::uint64_t> generation{0};        // raised by each refresh (job only)
  std::atomic<bool> dead{false};                   // dropped (job only; false -> true)

 private:
  mutable base::Mutex link_mutex_;
  base::Url link_ KELP_GUARDED_BY(link_mutex_);
  std::atomic<std::uint8_t> etag_state_;
};

struct RouteCounters {
  explicit RouteCounters(Route r) : route(std::move(r)) {}
  RouteCounters(const RouteCounters&) = delete;
  RouteCounters& operator=(const RouteCounters&) = delete;

  const Route route;
  std::atomic<std::uint64_t> bytes{0};    // received over this route by this job
  std::atomic<std::uint64_t> active{0};   // range tasks on this route
  std::atomic<std::uint64_t> allowed{1};  // written by the job's tick only

  // Over a route the kernel steers, the limiter of the adapter its latest
  // answered connection left by (Route::leaving_by), so that the tick counts
  // connections against the limit the bytes meet.
  void left_by(SharedLimiter adapter) KELP_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    adapter_ = std::move(adapter);
  }
  // route.limit(), lowered by that adapter's.
  std::uint64_t limit() const KELP_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return lower_limit(route.limit(), rate_of(adapter_));
  }

 private:
  mutable base::Mutex mutex_;
  SharedLimiter adapter_ KELP_GUARDED_BY(mutex_);
};

struct IdleConnection {
  std::optional<net::BindTarget> bind;  // none for the system-default route
  Connection connection;
};

struct JobShared {
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

  JobShared(std::optional<std::uint64_t> size, JobConfig config, RequestOptions request_options,
            std::vector<std::unique_ptr<Source>> sources, DiskWriter disk, Scheduler scheduler, bool single_stream,
            std::vector<IdleConnection> idle = {});
  JobShared(const JobShared&) = delete;
  JobShared& operator=(const JobShared&) = delete;

  // Takes the first idle connection opened over `bind` (the last entry fills
  // its place), if any; the first of them served by the context of `here`
  // when there is one, so that a task on a lane keeps its socket's reactor on
  // its own thread.
  std::optional<Connection> take_idle(const std::optional<net::BindTarget>& bind,
                                      const boost::asio::any_io_executor& here) KELP_EXCLUDES(idle_mutex);
  std::size_t idle_count() const KELP_EXCLUDES(idle_mutex);

  // Folds a request's answer latency into min_latency_us (atomic minimum).
  void note_latency(std::uint64_t micros);
  // Folds a request's wait for its answer, from the moment it was sent (a
  // connection's set-up included), into longest_answer_us (atomic maximum).
  void note_answer_wait(std::uint64_t micros);
  std::optional<std::uint64_t> learned() const;
  std::optional<std::uint64_t> min_latency() const;
  // Sources not dropped.
  std::uint64_t live_sources() const;

  const std::optional<std::uint64_t> size;
  const JobConfig config;
  const RequestOptions request_options;
  const std::vector<std::unique_ptr<Source>> sources;  // primary first; never shrinks
  DiskWriter disk;
  // What every read of the download waits for, whatever its route: of
  // config, the global limiter and the batches' budget, on the download's
  // own account.
  const DownloadLimits limits;
  // Set once more by the job (true) when the server stops honouring ranges,
  // and only while no range task runs.
  std::atomic<bool> single_stream;
  // The part file, for reading back bytes already written; set by the job
  // before the first task starts.
  std::filesystem::path part_path;

  mutable base::Mutex job_lock;
  // Called once a batch is claimed, before it waits for room in the disk
  // writer's queue: where a test makes a steal meet a batch on its way.
  std::function<void(std::uint64_t slot_id)> before_handoff;
  Scheduler scheduler KELP_GUARDED_BY(job_lock);

  mutable base::Mutex idle_mutex;
  std::vector<IdleConnection> idle_connections KELP_GUARDED_BY(idle_mutex);

  std::atomic<std::uint64_t> learned_size{kUnknown};    // single-stream task only
  std::atomic<std::uint64_t> min_latency_us{kUnknown};  // atomic minimum
  std::atomic<std::uint64_t> longest_answer_us{0};      // atomic maximum
  // Range tasks reading an accepted answer's body right now.
  std::atomic<std::uint64_t> reading{0};

  // Raised by the task that retires the last slot with nothing left to do, so
  // that the job checks for completion at once instead of at its next tick.
  // The flag says it happened; the notify only wakes the loop.
  std::atomic<bool> settled_hint{false};
  base::Notify settled;
};

}  // namespace kelp::engine
