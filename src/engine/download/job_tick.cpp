// The tick of the job's loop, step by step, and the figures and checkpoints
// it leads to.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/download/job_parts.hpp"
#include "engine/download/report.hpp"

namespace kelp::engine {

namespace asio = boost::asio;

asio::awaitable<void> JobLoop::tick() {
  const auto now = Clock::now();
  if (restart_after_sleep(now)) co_return;
  // A disk that makes no progress fails its download, which gives back its
  // run slot and its share of the batch budget; the tasks waiting on the
  // disk never would.
  if (shared_->disk.stalled()) {
    stop_ = EngineError::disk(shared_->disk.error());
    co_return;
  }

  const std::uint64_t written = shared_->disk.written_bytes();
  const double job_rate = measure_progress(now, written);
  TickFigures figures = tick_figures(now, job_rate);
  hand_first_stream(figures);
  start_route_tasks(figures);
  if (co_await complete_when_settled(now, figures)) co_return;

  if (Clock::now() >= next_checkpoint_) {
    if (!co_await checkpoint(Clock::now())) co_return;
  }

  if (auto stalled = stall_error(job_.config.give_up, Clock::now() - last_progress_, last_error_)) {
    stop_ = std::move(*stalled);
    co_return;
  }

  publish_report(now, written, figures);
}

// After a sleep of the machine every connection is dead or about to be: the
// tasks are aborted and the routes open theirs anew at once. True when so.
bool JobLoop::restart_after_sleep(Clock::time_point now) {
  if (!sleep_.slept(suspended_time())) return false;
  tasks_.abort_all();
  for (auto& [id, state] : table_.states) {
    state.streak = 0;
    state.not_before = now;
  }
  last_progress_ = now;
  return true;
}

// Counts what reached the disk since the last tick: the job's rate.
double JobLoop::measure_progress(Clock::time_point now, std::uint64_t written) {
  if (written > last_written_) {
    last_progress_ = now;
    job_meter_.add(written - last_written_);
  }
  last_written_ = written;
  return job_meter_.rate(now);
}

// What this tick's route steps go by; ages the scheduler's slots on the way.
TickFigures JobLoop::tick_figures(Clock::time_point now, double job_rate) {
  JobShared& job = *shared_;
  const bool disk_limited = disk_streak_.disk_limited(job.disk.free_slots(), job.limits.memory_waits());

  bool halves = false;
  for (const auto& [id, state] : table_.states) {
    if (state.tuner.grows >= 2 || state.tuner.jumped) halves = true;
  }

  std::uint64_t todo_bytes = 0;
  std::uint64_t splittable = 0;
  std::uint64_t in_flight_rest = 0;
  {
    base::MutexLock lock(job.job_lock);
    Scheduler& s = job.scheduler;
    s.halves = halves;
    s.answer_secs = static_cast<double>(job.longest_answer_us.load(std::memory_order_relaxed)) / 1e6;
    s.age_slots(job_.config.tick);
    if (auto latency = job.min_latency()) s.setup_secs = std::min(static_cast<double>(*latency) / 1e6, 5.0);
    todo_bytes = s.todo.total();
    splittable = s.splittable_slots();
    steals_ = s.steals;
    for (const auto& [id, slot] : s.slots) in_flight_rest += slot.remaining();
  }

  TickFigures figures;
  figures.now = now;
  figures.job_rate = job_rate;
  figures.wanted = wanted_connections(todo_bytes, std::max<std::uint64_t>(job_.config.min_piece, 1), splittable,
                                      job_rate, in_flight_rest);
  for (const auto& [id, state] : table_.states) figures.in_use += state.counters->active.load();
  figures.disk_limited = disk_limited;
  figures.global_limit = job.limits.rate();
  // No more connections than the global limit needs.
  figures.cap = single_stream_ ? 1 : std::min(job_.config.max_connections, connections_for_limit(figures.global_limit));
  return figures;
}

// The opening answer's body goes on as the first task of the probe's route,
// when the scheduler's first range still starts at byte 0.
void JobLoop::hand_first_stream(TickFigures& figures) {
  if (!first_stream_) return;
  FirstStream stream = std::move(*first_stream_);
  first_stream_.reset();
  RouteState* state = table_.find_bind(probe_bind_);
  if (state == nullptr) return;
  std::optional<SlotGrant> grant;
  {
    base::MutexLock lock(shared_->job_lock);
    // Where the opening answer was long in coming, every other request will
    // be too: its stream, already flowing, keeps the head of the file and
    // grows over it.
    Scheduler& s = shared_->scheduler;
    grant = s.answer_secs >= Scheduler::kSlowAnswerSecs ? s.pick_front() : s.pick_range(0);
    if (grant && grant->start != 0) {
      shared_->scheduler.retire_slot(grant->slot_id);
      grant.reset();
    }
  }
  if (!grant) return;
  state->counters->active.fetch_add(1);
  ++figures.in_use;
  if (figures.wanted > 0) --figures.wanted;
  start_task(*state,
             HandedStart{std::move(*grant), std::move(stream.answer.response), std::move(stream.connection),
                         std::move(stream.read_ahead)},
             0);
}

void JobLoop::start_route_tasks(TickFigures& figures) {
  for (const std::string& id : table_.order) {
    RouteState* state = table_.find(id);
    if (state == nullptr) continue;
    route_step(*state, figures, [this](RouteState& s) { start_task(s, std::nullopt, pick_source(shared_->sources)); });
  }
  // The connections opened from now on take their share of the limits as
  // the route steps just counted them.
  std::uint64_t job_connections = 0;
  for (const auto& [id, state] : table_.states) job_connections += state.counters->allowed.load();
  job_connections = std::min(job_connections, figures.cap);
  ReceiveBuffers::Sizes sizes;
  ReceiveBuffers::Leaving leaving;
  for (const auto& [id, state] : table_.states) {
    const Route& route = state.counters->route;
    const std::uint64_t network_limit = route.limit();
    const std::uint64_t route_connections = state.counters->allowed.load();
    sizes.emplace_back(route.bind,
                       limited_receive_buffer(figures.global_limit, job_connections, network_limit, route_connections));
    for (auto& entry : leaving_receive_buffers(route, figures.global_limit, job_connections, route_connections)) {
      leaving.push_back(std::move(entry));
    }
  }
  job_.receive_buffers->assign(sizes, std::move(leaving));
}

// With every range in, the download is complete once the flushed ranges
// cover the file; a hole a silent write failure left is fetched again. True
// when a stop is asked (complete, or the flush failed).
asio::awaitable<bool> JobLoop::complete_when_settled(Clock::time_point now, const TickFigures& figures) {
  const std::optional<std::uint64_t> size = known_size();
  if (!size) co_return false;
  JobShared& job = *shared_;
  bool settled = false;
  {
    base::MutexLock lock(job.job_lock);
    settled = job.scheduler.settled();
  }
  if (!settled) co_return false;
  auto flushed = co_await flush_disk();
  if (!flushed) {
    stop_ = EngineError::disk(flushed.error());
    co_return true;
  }
  RangeSet missing = flushed->gaps_below(*size);
  if (missing.empty()) {
    // The last figures, so that the item keeps the finished ones: the
    // routes' bytes too, of which the last may have come after the routes
    // were looked at in this tick.
    for (auto& [id, state] : table_.states) state.last_bytes = state.counters->bytes.load();
    publish_report(now, flushed->total(), figures);
    stop_ = StopComplete{};
    co_return true;
  }
  base::MutexLock lock(job.job_lock);
  for (const ByteRange& r : missing) job.scheduler.todo.insert(r.start, r.end);
  co_return false;
}

void JobLoop::publish_report(Clock::time_point now, std::uint64_t written, const TickFigures& figures) {
  JobShared& job = *shared_;
  TickReading reading;
  reading.now = now;
  reading.file_name = paths_.file_name;
  reading.probe_size = probe_.size;
  reading.learned_size = job.learned();
  reading.written = written;
  RangeSet written_ranges;
  if (probe_.size) {
    written_ranges = job.disk.written_ranges();
    reading.written_ranges = &written_ranges;
  }
  reading.rate = reported_rate(table_);
  reading.connections = figures.in_use;
  reading.running_tasks = tasks_.running();
  for (const auto& [task, route] : task_routes_) reading.routes_with_tasks.insert(route);
  reading.map_cells = job_.config.map_cells;
  reading.single_stream = single_stream_;
  reading.global_limit = figures.global_limit;
  reading.live_sources = job.live_sources();
  reading.steals = steals_;
  reading.flush_ms = flush_ms_;
  reading.notes = job_.notes;
  job_.progress.publish(tick_report(table_, reading));
}

// Flushes and writes the journal (a single stream's says nothing done, but
// carries the evidence of its bytes); the next one is due after an interval
// that grows with the time this one took. False when a stop is asked: the
// flush failed (an orderly stop) or the journal could not be written (the
// job ends at once).
asio::awaitable<bool> JobLoop::checkpoint(Clock::time_point start) {
  auto flushed = co_await flush_disk();
  if (!flushed) {
    stop_ = EngineError::disk(flushed.error());
    co_return false;
  }
  auto written = single_stream_ ? co_await job_.journal.mark(std::move(*flushed))
                                : co_await job_.journal.checkpoint(std::move(*flushed));
  if (!written) {
    stop_ = StopAbandon{EngineError::disk(written.error())};
    co_return false;
  }
  const auto took = Clock::now() - start;
  flush_ms_ = flush_millis(took);
  next_checkpoint_ = Clock::now() + checkpoint_interval(job_.config.checkpoint_min, took);
  co_return true;
}

// A flush waits for every batch queued before it, which on a slow disk is
// many seconds' worth; a stop asked meanwhile would wait with it before the
// loop even saw it.
asio::awaitable<Result<RangeSet, IoError>> JobLoop::flush_disk() {
  auto flushed = co_await unless_control_changes(job_, shared_->disk.flush());
  if (flushed) co_return std::move(*flushed);
  if (job_.control.borrow() != JobControl::Run) shared_->disk.drop_queued_writes();
  co_return co_await shared_->disk.flush();
}

}  // namespace kelp::engine
