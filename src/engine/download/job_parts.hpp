#pragma once
// The parts of run_job, private to it. A job runs three phases, each handing
// the next one a value:
// - start (job_start.cpp): waits for a network and probes the links until one
//   answers; gives what the probe found and opened (StartedJob), or the job's
//   end when it ends before any data moves.
// - plan (job_plan.cpp): picks the file names, probes the mirrors, checks the
//   space, opens the part file with its disk writer and writes the first
//   journal (JobPlan).
// - loop (JobLoop: job_loop.cpp, job_tick.cpp, job_task_end.cpp): runs the
//   range tasks until the download is complete or a stop is asked, then stops.
// Every phase runs in the job's one task, on a strand of its own: a wait
// races its sources with `||`, whose parts must never complete on two threads
// at once.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/notify.hpp"
#include "base/async/task_group.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"
#include "engine/download/job_end.hpp"
#include "engine/download/job_journal.hpp"
#include "engine/download/job_shared.hpp"
#include "engine/download/loop_rules.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/range_task.hpp"
#include "engine/download/rate_meter.hpp"
#include "engine/download/retry.hpp"
#include "engine/download/route_state.hpp"
#include "engine/download/sleep_detector.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/http/options.hpp"
#include "engine/storage/part_paths.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// The next number of this thread's generator: back-off jitter, and where the
// loop starts its look at the wake sources.
std::uint64_t fresh_random();

// What every phase works with: the request, the settings, the channels from
// the manager, and the notes the item shows under its progress.
struct JobContext {
  // `request` has at least one link.
  JobContext(JobRequest request, JobConfig config, base::WatchReceiver<JobControl> control, RoutesReceiver routes,
             ProgressSink& progress, boost::asio::any_io_executor executor);

  // The caller's, which the phases' own strand is made from, and whose
  // runtime's lanes the range tasks and connection attempts run on.
  boost::asio::any_io_executor executor;
  JobRequest request;
  JobConfig config;
  base::WatchReceiver<JobControl> control;
  RoutesReceiver routes;
  ProgressSink& progress;
  RequestOptions options;  // for every request of the job
  std::vector<std::string> notes;
  // The first link's host is on the loopback network.
  const bool loopback;
  // The way to it when the route list has no unbound route; made once, so
  // that the loop sees the same route at every change of the list.
  const Route loopback_route;
  // The receive buffers of the job's new connections, which `options` share;
  // sized by the start and then by every tick.
  const std::shared_ptr<ReceiveBuffers> receive_buffers;
  // The job's journal, from the request's folder, links and item key.
  JobJournal journal;

  // A report of `phase` without figures, for the phases before the loop.
  void publish(Phase phase);
  // The route list the job goes by: the route channel's (`mark_seen` takes
  // its version), or for a loopback destination its unbound routes, else
  // loopback_route alone.
  RouteList current_routes(bool mark_seen);
  // Sets the notes back to the request's own, followed by `note` when given.
  void reset_notes(std::optional<std::string> note = std::nullopt);
  // Adds the note "waiting for a network" when `waiting` and it is absent;
  // takes it away when not.
  void note_waiting_for_network(bool waiting);
};

// The sources one wait races; a source left out takes no part.
struct WaitSources {
  bool control = false;                           // the job control changes
  bool routes = false;                            // the route list changes
  base::TaskGroup<RangeResult>* tasks = nullptr;  // an end waits to be taken (while tasks run)
  base::Notify* settled = nullptr;                // the last range is in
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Waits for whichever source comes first, and takes nothing from any: a
// source that loses the race loses nothing, and the caller looks at each one
// afterwards. A channel whose sender has gone waits for nothing. Honours the
// job task's cancellation: operation_aborted thrown.
boost::asio::awaitable<void> wait_any(JobContext& job, const WaitSources& sources);

// Completes once the job control has a value not seen yet (never when its
// sender has gone), taking nothing. Honours cancellation.
boost::asio::awaitable<void> control_change(JobContext& job);

namespace job_detail {
template <class T>
using Raced = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<Raced<T>>> as_optional(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace job_detail

// Runs `op` unless the job control changes first; then `op` is cancelled
// (its connections closed, a name look-up left to end by itself) and none
// comes back, so that the caller reads the new control value at once. For the
// job's waits that may last far longer than a stop may take: the probes and
// the mirror checks, whose connects and answers each have time-outs of many
// seconds. Runs on the job's strand, as every race does.
template <class T>
boost::asio::awaitable<std::optional<job_detail::Raced<T>>> unless_control_changes(JobContext& job,
                                                                                   boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (job_detail::as_optional(std::move(op)) || control_change(job));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// What the start found: the leading link's probe, and what it opened that
// the later phases take over.
struct StartedJob {
  ProbeInfo probe;
  std::size_t lead = 0;                 // the link that answered: the first, or a mirror
  std::optional<net::BindTarget> bind;  // the probe's route; none for the system default
  // The answer to the opening request, read as far as its head, when its body
  // goes on as the first range.
  std::optional<FirstStream> first_stream;
  std::vector<IdleConnection> idle;  // opened beside the probe, for the first tasks
  // How long the opening request waited for its answer, its connection's
  // set-up included.
  std::chrono::steady_clock::duration answer_wait{};
};

// The start's outcome: what the probe found, or the job's end.
using StartOutcome = std::variant<StartedJob, JobResult>;

// Waits while there is no network, and probes every route for each link in
// turn, round after round with a wait between, until one answers, the job
// control asks for a pause or a removal, or the rounds' failures end the job.
// Honours the job task's cancellation: operation_aborted thrown.
boost::asio::awaitable<StartOutcome> start_job(JobContext& job);

// What the plan made for the loop.
struct JobPlan {
  JobPaths paths;
  bool single_stream = false;  // one stream from byte 0: no ranges, or no size
  std::shared_ptr<JobShared> shared;
};

// The free bytes a download of `size` still needs, `done` of them recorded
// and `allocated` held by its part file on the volume: the part file's
// blocks, capped at the size, count as the job's own even past the done
// ranges (bytes written after the last checkpoint).
std::uint64_t space_needed(std::uint64_t size, std::uint64_t done, std::uint64_t allocated);

// Makes the folder, picks the paths, probes the mirrors, checks the free
// space, opens the part file and its writer, and writes the first journal of
// a fresh start. Takes over `started.idle`. On failure what this start made
// without a journal is removed again. Honours the job task's cancellation:
// operation_aborted thrown.
boost::asio::awaitable<Result<JobPlan, EngineError>> plan_job(JobContext& job, StartedJob& started);

// How the loop is asked to end: the download is complete, the job control
// asked for a pause or a removal, a failure ends it (with an orderly stop),
// or a checkpoint could not write the journal (at once, without one).
struct StopComplete {};
struct StopPause {};
struct StopRemove {};
struct StopAbandon {
  EngineError error;
};
using StopRequest = std::variant<StopComplete, StopPause, StopRemove, EngineError, StopAbandon>;

// The loop: its state lives from the first tick to the stop, and only the
// job's task touches it.
class JobLoop {
 public:
  // `executor` is the task group's; each range task runs on a lane or on its
  // handed connection's context (start_task).
  JobLoop(JobContext& job, StartedJob started, JobPlan plan, boost::asio::any_io_executor executor);

  // Runs until the download is complete or a stop is asked, then stops: the
  // job's end. Honours the job task's cancellation: operation_aborted thrown,
  // the range tasks aborted without waiting.
  boost::asio::awaitable<JobResult> run();

 private:
  using Clock = std::chrono::steady_clock;
  using Tasks = base::TaskGroup<RangeResult>;

  JobLoop(JobContext& job, StartedJob started, JobPlan plan, boost::asio::any_io_executor executor,
          Clock::time_point now);

  // The sources that wake the loop, each a check that handles its source
  // when it is ready and says so (job_loop.cpp).
  using WakeCheck = boost::asio::awaitable<bool> (JobLoop::*)();
  static const std::array<WakeCheck, 5> kWakeChecks;
  boost::asio::awaitable<bool> handle_one_ready_source();
  boost::asio::awaitable<bool> tick_when_due();
  boost::asio::awaitable<bool> take_task_end();
  boost::asio::awaitable<bool> note_routes_change();
  boost::asio::awaitable<bool> take_control_change();
  boost::asio::awaitable<bool> tick_when_settled();

  void follow_routes();
  void start_task(RouteState& state, std::optional<HandedStart> handed, std::size_t source);
  boost::asio::awaitable<JobResult> stop();

  // The tick and its steps (job_tick.cpp).
  boost::asio::awaitable<void> tick();
  bool restart_after_sleep(Clock::time_point now);
  double measure_progress(Clock::time_point now, std::uint64_t written);
  TickFigures tick_figures(Clock::time_point now, double job_rate);
  void hand_first_stream(TickFigures& figures);
  void start_route_tasks(TickFigures& figures);
  boost::asio::awaitable<bool> complete_when_settled(Clock::time_point now, const TickFigures& figures);
  boost::asio::awaitable<bool> checkpoint(Clock::time_point start);
  // The ranges on disk, as DiskWriter::flush; when a pause or a removal is
  // asked while it waits, the batches still queued are dropped first.
  boost::asio::awaitable<Result<RangeSet, IoError>> flush_disk();
  void publish_report(Clock::time_point now, std::uint64_t written, const TickFigures& figures);

  // A task's end and what it leads to (job_task_end.cpp).
  boost::asio::awaitable<void> task_ended(Tasks::Ended ended);
  boost::asio::awaitable<void> refresh_expired_link(RouteState& state, std::size_t source, const EngineError& error);
  void retry_path(RouteState& state, const EngineError& error);
  void give_up_source(RouteState& state, std::size_t source, const EngineError& error, bool other_alive);
  boost::asio::awaitable<void> go_single_stream();

  std::optional<std::uint64_t> known_size() const;
  JobEnd job_end();

  JobContext& job_;
  // From the start and the plan.
  const ProbeInfo probe_;
  const std::optional<net::BindTarget> probe_bind_;
  std::optional<FirstStream> first_stream_;  // until a tick hands it to a task
  JobPaths paths_;
  bool single_stream_ = false;
  // The server stopped honouring ranges, and the job went on as one stream.
  bool ranges_ignored_ = false;
  std::shared_ptr<JobShared> shared_;

  // The loop's own.
  Tasks tasks_;
  std::map<std::uint64_t, std::string> task_routes_;  // each task's route id
  RouteTable table_;
  bool routes_changed_ = true;
  RateMeter job_meter_;
  std::uint64_t last_written_ = 0;
  Clock::time_point last_progress_;
  SleepDetector sleep_;
  Clock::time_point next_checkpoint_;
  std::uint32_t flush_ms_ = 0;
  DiskStreak disk_streak_;
  std::uint64_t steals_ = 0;
  std::vector<Clock::time_point> expiry_times_;
  std::optional<std::string> last_error_;
  Clock::duration period_;
  Clock::time_point next_tick_;
  std::optional<StopRequest> stop_;
};

}  // namespace kelp::engine
