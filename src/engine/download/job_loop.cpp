// The job's loop: the wake sources it looks at, the range tasks it starts and
// the stop at its end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/runtime.hpp"
#include "engine/download/job_end.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/download/report.hpp"
#include "engine/storage/final_move.hpp"

namespace kelp::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// In the order the loop starts its look from; see handle_one_ready_source.
const std::array<JobLoop::WakeCheck, 5> JobLoop::kWakeChecks = {
    &JobLoop::tick_when_due,       &JobLoop::take_task_end,     &JobLoop::note_routes_change,
    &JobLoop::take_control_change, &JobLoop::tick_when_settled,
};

JobLoop::JobLoop(JobContext& job, StartedJob started, JobPlan plan, asio::any_io_executor executor)
    : JobLoop(job, std::move(started), std::move(plan), std::move(executor), Clock::now()) {}

JobLoop::JobLoop(JobContext& job, StartedJob started, JobPlan plan, asio::any_io_executor executor,
                 Clock::time_point now)
    : job_(job),
      probe_(std::move(started.probe)),
      probe_bind_(std::move(started.bind)),
      first_stream_(std::move(started.first_stream)),
      paths_(std::move(plan.paths)),
      single_stream_(plan.single_stream),
      shared_(std::move(plan.shared)),
      tasks_(std::move(executor)),
      job_meter_(500ms, now),
      last_written_(shared_->disk.written_bytes()),
      last_progress_(now),
      sleep_(suspended_time()),
      next_checkpoint_(now + job_.config.checkpoint_min),
      period_(std::max<Clock::duration>(job_.config.tick, 1ms)),
      next_tick_(now) {}  // the first tick is at once

asio::awaitable<JobResult> JobLoop::run() {
  while (!stop_) {
    if (routes_changed_) follow_routes();
    if (!co_await handle_one_ready_source()) {
      co_await wait_any(
          job_,
          {.control = true, .routes = true, .tasks = &tasks_, .settled = &shared_->settled, .deadline = next_tick_});
    }
  }
  if (auto* abandon = std::get_if<StopAbandon>(&*stop_)) co_return std::move(abandon->error);
  co_return co_await stop();
}

// Of the sources that are ready, one is handled, the look starting at a
// random one each time so that none can starve the others. False when none
// was ready.
asio::awaitable<bool> JobLoop::handle_one_ready_source() {
  const std::size_t first = fresh_random() % kWakeChecks.size();
  for (std::size_t k = 0; k < kWakeChecks.size(); ++k) {
    if (co_await (this->*kWakeChecks[(first + k) % kWakeChecks.size()])()) co_return true;
  }
  co_return false;
}

asio::awaitable<bool> JobLoop::tick_when_due() {
  if (Clock::now() < next_tick_) co_return false;
  // Ends already in are taken first: a route whose task just got a 503 must
  // not look free to the tick's starts before its back-off is set, or a
  // request would go out before the server's wait.
  while (!stop_) {
    auto ended = tasks_.try_next_ended();
    if (!ended) break;
    co_await task_ended(std::move(*ended));
  }
  if (stop_) co_return true;
  co_await tick();
  // Missed expiries are skipped: the next one lies ahead of now.
  const auto late = Clock::now() - next_tick_;
  next_tick_ += period_ * (late / period_ + 1);
  co_return true;
}

asio::awaitable<bool> JobLoop::take_task_end() {
  auto ended = tasks_.try_next_ended();
  if (!ended) co_return false;
  co_await task_ended(std::move(*ended));
  co_return true;
}

asio::awaitable<bool> JobLoop::note_routes_change() {
  if (!job_.routes.has_changed()) co_return false;
  routes_changed_ = true;
  co_return true;
}

asio::awaitable<bool> JobLoop::take_control_change() {
  if (!job_.control.has_changed()) co_return false;
  const JobControl value = job_.control.borrow_and_update();
  if (value == JobControl::Pause) stop_ = StopPause{};
  if (value == JobControl::Remove) stop_ = StopRemove{};
  co_return true;
}

// The last range is in: the next tick, which checks for completion, comes now.
asio::awaitable<bool> JobLoop::tick_when_settled() {
  if (!shared_->settled_hint.exchange(false, std::memory_order_acq_rel)) co_return false;
  next_tick_ = Clock::now();
  co_return true;
}

void JobLoop::follow_routes() {
  routes_changed_ = false;
  const RouteList routes = job_.current_routes(true);
  job_.note_waiting_for_network(routes.empty());
  const auto gone = refresh_routes(table_, routes, job_.config, single_stream_, Clock::now());
  if (gone.empty()) return;
  for (const auto& [id, route] : task_routes_) {
    if (std::find(gone.begin(), gone.end(), route) != gone.end()) tasks_.abort(id);
  }
}

void JobLoop::start_task(RouteState& state, std::optional<HandedStart> handed, std::size_t source) {
  shared_->sources[source]->active.fetch_add(1);
  // A task runs where its socket's reactor is: on a lane for the connection it opens, on the
  // handed connection's own context otherwise (the probe's, the job's executor).
  const auto where = handed ? handed->connection.get_executor() : base::next_lane(job_.executor);
  const std::uint64_t id = tasks_.spawn_on(where, fetch_range(std::move(handed), shared_, state.counters, source));
  task_routes_.emplace(id, state.counters->route.id);
}

std::optional<std::uint64_t> JobLoop::known_size() const {
  if (probe_.size) return probe_.size;
  return shared_->learned();
}

JobEnd JobLoop::job_end() {
  return JobEnd{shared_->disk, paths_, job_.request.dir, job_.journal, known_size(), single_stream_};
}

asio::awaitable<JobResult> JobLoop::stop() {
  // Every stop but the finish keeps only what is on disk: the batches still
  // queued go at once, while the tasks wind down, so that a slow or hung disk
  // holds the stop for the write under way and no more.
  if (!std::holds_alternative<StopComplete>(*stop_)) shared_->disk.drop_queued_writes();
  tasks_.abort_all();
  while (co_await tasks_.next_ended()) {
  }
  task_routes_.clear();

  StopRequest request = std::move(*stop_);
  if (std::holds_alternative<StopComplete>(request)) {
    const std::optional<ChecksumSpec> expected = expected_checksum(job_.request.checksum, probe_.checksum);
    const std::uint64_t size = known_size().value_or(0);
    auto finished = co_await finish_download(job_end(), expected, [this, size] {
      job_.progress.publish(verifying_report(
          new_snapshot(job_.request.file_name, job_.request.urls.front(), Phase::Verifying, job_.notes),
          paths_.file_name, size, single_stream_));
    });
    if (!finished) co_return finished.error();
    co_return JobOutcome(std::move(*finished));
  }
  if (std::holds_alternative<StopRemove>(request)) {
    co_await stop_for_removal(job_end());
    co_return JobOutcome(job_outcomes::Removed{});
  }
  co_await stop_keeping_progress(job_end());
  if (std::holds_alternative<StopPause>(request)) co_return JobOutcome(job_outcomes::Paused{});
  co_return std::get<EngineError>(std::move(request));
}

}  // namespace kelp::engine
