#include "engine/download/job.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.hpp"
#include "base/async/task_group.hpp"
#include "base/files.hpp"
#include "engine/download/backoff.hpp"
#include "engine/download/job_shared.hpp"
#include "engine/download/loop_rules.hpp"
#include "engine/download/mirror.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/range_task.hpp"
#include "engine/download/report.hpp"
#include "engine/download/retry.hpp"
#include "engine/download/route_state.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/download/stop.hpp"
#include "engine/storage/final_move.hpp"
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"

namespace kelp::engine {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The to-do range of a download whose size nobody told: [0, 2^62 - 1).
constexpr std::uint64_t kUnknownEnd = (std::uint64_t{1} << 62) - 1;

std::uint64_t fresh_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

RequestOptions options_for(const JobRequest& request, const JobConfig& config) {
  RequestOptions o;
  o.user_agent = config.user_agent;
  o.headers = request.headers;
  o.origin = request.urls.front();
  o.connect_timeout = config.connect_timeout;
  o.head_timeout = config.head_timeout;
  o.tls = config.tls;
  return o;
}

std::string host_text(const base::Url& link) { return std::string(link.host().value_or("")); }

asio::awaitable<void> wait_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Stands in for a source that takes no part in a wait; only cancellation ends it.
asio::awaitable<void> never() { co_await wait_until(Clock::time_point::max()); }

template <class T>
asio::awaitable<void> channel_change(const base::WatchReceiver<T>& rx) {
  if (rx.sender_gone()) {
    co_await never();
  } else {
    co_await rx.wait_changed();
  }
}

asio::awaitable<void> deadline_or_never(std::optional<Clock::time_point> deadline) {
  if (deadline) {
    co_await wait_until(*deadline);
  } else {
    co_await never();
  }
}

asio::awaitable<void> task_end_or_never(base::TaskGroup<RangeResult>* tasks) {
  if (tasks != nullptr && tasks->running() > 0) {
    co_await tasks->wait();
  } else {
    co_await never();
  }
}

asio::awaitable<void> settled_or_never(base::Notify* settled) {
  if (settled != nullptr) {
    co_await settled->notified();
  } else {
    co_await never();
  }
}

struct StopComplete {};
struct StopPause {};
struct StopRemove {};
using StopRequest = std::variant<StopComplete, StopPause, StopRemove, EngineError>;

class Job {
 public:
  Job(JobRequest request, JobConfig config, base::WatchReceiver<JobControl> control, RoutesReceiver routes,
      ProgressSink& progress)
      : request_(std::move(request)),
        config_(std::move(config)),
        control_(std::move(control)),
        routes_(std::move(routes)),
        progress_(progress) {}

  asio::awaitable<JobResult> run();

 private:
  // Before the loop.
  asio::awaitable<std::optional<JobResult>> probe_until_success();
  asio::awaitable<std::optional<EngineError>> plan();
  // The loop and its parts.
  asio::awaitable<JobResult> loop();
  void refresh();
  asio::awaitable<void> tick();
  asio::awaitable<void> task_ended(base::TaskGroup<RangeResult>::Ended ended);
  asio::awaitable<void> go_single_stream();
  void publish_report(Clock::time_point now, std::uint64_t written, double rate, const TickFigures& figures);
  void retry_path(RouteState& state, const EngineError& error);
  void give_up_source(RouteState& state, std::size_t source, const EngineError& error, bool other_alive);
  asio::awaitable<bool> checkpoint(Clock::time_point now);
  asio::awaitable<JobResult> stop();
  void start_task(RouteState& state, std::optional<HandedStart> handed, std::size_t source);

  // One wait for whichever comes first; looks at nothing itself.
  asio::awaitable<void> wait(bool with_control, bool with_routes, base::TaskGroup<RangeResult>* tasks,
                             std::optional<Clock::time_point> deadline);

  void publish(Phase phase) {
    progress_.publish(new_snapshot(request_.file_name, request_.urls.front(), phase, notes_));
  }
  std::optional<std::uint64_t> known_size() const {
    if (probe_->size) return probe_->size;
    if (shared_) return shared_->learned();
    return std::nullopt;
  }
  JobEnd job_end() {
    return JobEnd{shared_->disk, *paths_,         request_.dir,   request_.urls,      known_size(),
                  probe_->etag,   probe_->last_modified, single_stream_};
  }

  JobRequest request_;
  JobConfig config_;
  base::WatchReceiver<JobControl> control_;
  RoutesReceiver routes_;
  ProgressSink& progress_;

  RequestOptions options_;
  std::vector<std::string> notes_;
  std::uint32_t attempts_ = 0;
  Clock::time_point started_;
  bool journal_found_ = false;

  std::optional<ProbeInfo> probe_;  // the leading link's, once a probe succeeded
  std::size_t lead_ = 0;            // the link that answered it: the first, or a mirror
  std::optional<net::BindTarget> probe_bind_;
  std::optional<FirstStream> first_stream_;
  std::vector<IdleConnection> idle_;
  std::optional<JobPaths> paths_;
  bool single_stream_ = false;
  // The server stopped honouring ranges, and the job went on as one stream.
  bool ranges_ignored_ = false;
  std::shared_ptr<JobShared> shared_;

  // The loop's state; only the job's task touches it.
  std::optional<base::TaskGroup<RangeResult>> tasks_;
  std::map<std::uint64_t, std::string> task_routes_;
  RouteTable table_;
  bool routes_changed_ = true;
  std::optional<RateMeter> job_meter_;
  std::uint64_t last_written_ = 0;
  Clock::time_point last_progress_;
  std::optional<SleepDetector> sleep_;
  Clock::time_point next_checkpoint_;
  std::chrono::milliseconds checkpoint_interval_{0};
  std::uint32_t flush_ms_ = 0;
  DiskStreak disk_streak_;
  std::uint64_t steals_ = 0;
  std::vector<Clock::time_point> expiry_times_;
  std::optional<std::string> last_error_;
  std::optional<StopRequest> stop_;
  // Set when a checkpoint's journal could not be written: the job ends at
  // once, without the orderly stop.
  std::optional<EngineError> abandon_;
};

asio::awaitable<void> Job::wait(bool with_control, bool with_routes, base::TaskGroup<RangeResult>* tasks,
                                std::optional<Clock::time_point> deadline) {
  // Every branch takes nothing from its source, so the branches that lose
  // the race lose nothing; the caller looks at each source afterwards.
  auto control = with_control ? channel_change(control_) : never();
  auto routes = with_routes ? channel_change(routes_) : never();
  auto task = task_end_or_never(tasks);
  auto timer = deadline_or_never(deadline);
  auto settled = settled_or_never(tasks != nullptr && shared_ ? &shared_->settled : nullptr);
  co_await (std::move(control) || std::move(routes) || std::move(task) || std::move(timer) || std::move(settled));
}

asio::awaitable<JobResult> Job::run() {
  if (request_.urls.empty()) co_return EngineError::invalid_url("no url");
  started_ = Clock::now();
  options_ = options_for(request_, config_);
  {
    const std::filesystem::path& dir = request_.dir;
    const std::string link = request_.urls.front().href();
    journal_found_ = co_await base::run_blocking([&dir, &link] { return find_journal(dir, link); });
  }
  if (auto ended = co_await probe_until_success()) co_return std::move(*ended);
  if (auto failed = co_await plan()) {
    // A part file this start made and never wrote a journal for would only
    // push the next start onto another name.
    if (paths_ && paths_->created && !shared_) {
      const JobPaths& paths = *paths_;
      co_await base::run_blocking([&paths] { remove_job_files(paths); });
    }
    co_return std::move(*failed);
  }
  co_return co_await loop();
}

// The loop head, the waits for a network and the probe rounds. Returns the
// job's end when it ends here, nothing once a probe succeeded.
asio::awaitable<std::optional<JobResult>> Job::probe_until_success() {
  for (;;) {
    switch (control_.borrow_and_update()) {
      case JobControl::Pause:
        co_return JobResult(JobOutcome(job_outcomes::Paused{}));
      case JobControl::Remove:
        co_return JobResult(JobOutcome(job_outcomes::Removed{}));
      case JobControl::Run:
        break;
    }
    RouteList routes = routes_.borrow_and_update();
    if (routes.empty()) {
      publish(Phase::WaitingForNetwork);
      std::optional<Clock::time_point> deadline;
      if (routes_.sender_gone()) deadline = Clock::now() + 1s;
      co_await wait(true, true, nullptr, deadline);
      if (control_.has_changed() || routes_.has_changed()) continue;
      if (deadline && Clock::now() >= *deadline) co_return JobResult(EngineError::no_interface());
      continue;  // a channel's sender went away; look again
    }

    publish(Phase::Probing);
    std::optional<EngineError> round_error;
    bool succeeded = false;
    // Every route for the first link, then every route for each mirror in
    // turn: a mirror that answers leads the download when the first link
    // cannot. Only the first link's error judges a failed round, so mirrors
    // never make a download give up sooner than it would without them.
    const std::size_t tries = routes.size() * request_.urls.size();
    for (std::size_t t = 0; t < tries && !succeeded; ++t) {
      const std::size_t l = t / routes.size();
      const base::Url& link = request_.urls[l];
      const std::optional<net::BindTarget> bind = routes[t % routes.size()].bind;
      using Attempt = Result<Connection, EngineError>;
      auto executor = co_await asio::this_coro::executor;
      base::TaskGroup<Attempt> attempts(executor);
      if (t == 0 && attempts_ == 0) {
        for (std::uint64_t n = 1; n < config_.initial_connections; ++n) {
          attempts.spawn(open_connection(bind, link, options_));
        }
      }

      std::optional<EngineError> error;
      std::optional<FirstStream> stream;
      if (journal_found_) {
        auto probed = co_await probe_link(link, options_, bind);
        if (probed) {
          probe_ = std::move(*probed);
        } else {
          error = probed.error();
        }
      } else {
        auto opened = co_await open_first(link, options_, bind);
        if (opened) {
          probe_ = std::move(opened->info);
          stream = std::move(opened->stream);
        } else {
          error = opened.error();
        }
      }

      if (t == 0) {
        if (!error && probe_->accepts_ranges && probe_->size) {
          std::vector<std::pair<std::uint64_t, Connection>> opened;
          while (auto ended = co_await attempts.next_ended()) {
            if (ended->value && *ended->value) opened.emplace_back(ended->id, std::move(**ended->value));
          }
          std::sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          for (auto& [id, c] : opened) idle_.push_back(IdleConnection{bind, std::move(c)});
        } else {
          attempts.abort_all();
        }
      }

      if (error) {
        if (l == 0) round_error = std::move(error);
        continue;
      }
      succeeded = true;
      lead_ = l;
      notes_.clear();
      probe_bind_ = bind;
      first_stream_ = std::move(stream);
    }
    if (succeeded) co_return std::nullopt;

    EngineError error = round_error.value_or(EngineError::no_interface());
    if (auto end = probe_round_end(error, config_.give_up, Clock::now() - started_)) co_return JobResult(*end);
    ++attempts_;
    notes_ = {notes::probe_failed(error.to_string())};
    publish(Phase::Retrying);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(probe_retry_delay(error, attempts_, fresh_random()));
    while (Clock::now() < deadline && !control_.has_changed()) {
      co_await wait(true, false, nullptr, deadline);
    }
  }
}

asio::awaitable<std::optional<EngineError>> Job::plan() {
  {
    const std::filesystem::path& dir = request_.dir;
    auto made = co_await base::run_blocking([&dir]() -> std::error_code {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      return ec;
    });
    if (made) co_return EngineError::disk(IoError::from_error_code(made));
  }

  {
    PathQuery query;
    query.dir = request_.dir;
    query.first_link = request_.urls.front().href();
    query.file_name = request_.file_name;
    query.resume_name = request_.resume_name;
    query.probe_file_name = probe_->file_name;
    query.size = probe_->size;
    query.etag = probe_->etag;
    query.last_modified = probe_->last_modified;
    query.accepts_ranges = probe_->accepts_ranges;
    paths_.emplace(co_await base::run_blocking([&query] { return choose_paths(query); }));
  }

  single_stream_ = !probe_->accepts_ranges || !probe_->size;
  if (probe_->size && !probe_->accepts_ranges) notes_.emplace_back(notes::kSingleStream);

  std::optional<net::BindTarget> mirror_bind;
  {
    RouteList now = routes_.borrow();
    if (!now.empty()) mirror_bind = now.front().bind;
  }
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<Source>(request_.urls[lead_], probe_->final_url, probe_->etag,
                                             probe_->last_modified, probe_->etag_confirmed));
  if (!single_stream_) {
    // Links before the leading one failed their probe just now.
    for (std::size_t i = lead_ + 1; i < request_.urls.size(); ++i) {
      const base::Url& mirror = request_.urls[i];
      auto probed = co_await probe_link(mirror, options_, mirror_bind);
      if (!probed) {
        notes_.push_back(notes::mirror_failed(probed.error().to_string(), host_text(mirror)));
        continue;
      }
      auto same = co_await same_file(mirror_bind, options_, *probe_, *probed);
      if (!same) {
        notes_.push_back(notes::mirror_failed(same.error().to_string(), host_text(mirror)));
      } else if (!*same) {
        notes_.push_back(notes::mirror_different_file(host_text(mirror)));
      } else {
        sources.push_back(std::make_unique<Source>(mirror, probed->final_url, probed->etag, probed->last_modified,
                                                   probed->etag_confirmed));
      }
    }
  }

  RangeSet done;
  if (paths_->resume_from) done = paths_->resume_from->done;

  if (probe_->size) {
    const std::uint64_t have = std::min(done.total(), *probe_->size);
    const std::uint64_t needed = *probe_->size - have;
    const std::filesystem::path& dir = request_.dir;
    auto free = co_await base::run_blocking([&dir] { return base::free_space(dir); });
    if (free && *free < needed) co_return EngineError::no_space(needed, *free);
  }

  std::optional<PartFile> file;
  {
    const std::filesystem::path& part = paths_->part;
    const std::optional<std::uint64_t> size = probe_->size;
    const bool fresh = !paths_->resume_from.has_value();
    auto opened = co_await base::run_blocking([&part, size, fresh] { return open_part(part, size, fresh); });
    if (!opened) co_return EngineError::disk(opened.error());
    file.emplace(std::move(*opened));
  }
  DiskWriter disk = spawn_disk_writer(std::move(*file), done);

  RangeSet todo;
  if (probe_->size) {
    todo = done.gaps_below(*probe_->size);
  } else {
    todo.insert(0, kUnknownEnd);
  }
  Scheduler scheduler(std::move(todo));
  scheduler.min_piece = config_.min_piece;
  scheduler.max_piece = config_.max_piece;
  scheduler.first_piece = config_.first_piece;
  scheduler.piece_secs = config_.piece_secs;
  scheduler.min_steal = config_.min_steal;
  scheduler.steal_horizon = config_.steal_horizon;
  scheduler.tail_first = config_.tail_first;
  if (single_stream_) scheduler.make_single_stream();

  shared_ = std::make_shared<JobShared>(probe_->size, config_, options_, std::move(sources), std::move(disk),
                                        std::move(scheduler), single_stream_, std::move(idle_));
  shared_->part_path = paths_->part;

  if (!paths_->resume_from && !single_stream_) {
    Journal journal = journal_of(request_.urls, probe_->size, probe_->etag, probe_->last_modified, paths_->file_name, {});
    const std::filesystem::path& path = paths_->journal;
    auto written = co_await base::run_blocking([&path, &journal] { return write_journal(path, journal); });
    if (!written) {
      co_await shared_->disk.close();
      shared_.reset();
      co_return EngineError::disk(written.error());
    }
  }
  co_return std::nullopt;
}

void Job::start_task(RouteState& state, std::optional<HandedStart> handed, std::size_t source) {
  shared_->sources[source]->active.fetch_add(1);
  const std::uint64_t id = tasks_->spawn(fetch_range(std::move(handed), shared_, state.counters, source));
  task_routes_.emplace(id, state.counters->route.id);
}

void Job::refresh() {
  routes_changed_ = false;
  const RouteList routes = routes_.borrow_and_update();
  const auto gone = refresh_routes(table_, routes, config_, single_stream_, Clock::now());
  if (gone.empty()) return;
  for (const auto& [id, route] : task_routes_) {
    if (std::find(gone.begin(), gone.end(), route) != gone.end()) tasks_->abort(id);
  }
}

asio::awaitable<JobResult> Job::loop() {
  const auto now = Clock::now();
  tasks_.emplace(co_await asio::this_coro::executor);
  job_meter_.emplace(500ms, now);
  last_written_ = shared_->disk.written_bytes();
  last_progress_ = now;
  sleep_.emplace(suspended_time());
  checkpoint_interval_ = config_.checkpoint_min;
  next_checkpoint_ = now + checkpoint_interval_;
  const auto period = std::max<Clock::duration>(config_.tick, 1ms);
  Clock::time_point next_tick = now;  // the first tick is at once

  while (!stop_ && !abandon_) {
    if (routes_changed_) refresh();

    // Whichever sources are ready, one is taken, starting the look at a
    // random one each time so that none can starve the others.
    bool handled = false;
    const std::size_t first = fresh_random() % 5;
    for (std::size_t k = 0; k < 5 && !handled; ++k) {
      switch ((first + k) % 5) {
        case 0:
          if (Clock::now() >= next_tick) {
            handled = true;
            // Ends already in are taken first: a route whose task just got a
            // 503 must not look free to the tick's starts before its back-off
            // is set, or a request would go out before the server's wait.
            while (!stop_ && !abandon_) {
              auto ended = tasks_->try_next_ended();
              if (!ended) break;
              co_await task_ended(std::move(*ended));
            }
            if (stop_ || abandon_) break;
            co_await tick();
            // Missed expiries are skipped: the next one lies ahead of now.
            const auto late = Clock::now() - next_tick;
            next_tick += period * (late / period + 1);
          }
          break;
        case 1:
          if (auto ended = tasks_->try_next_ended()) {
            handled = true;
            co_await task_ended(std::move(*ended));
          }
          break;
        case 2:
          if (routes_.has_changed()) {
            handled = true;
            routes_changed_ = true;
          }
          break;
        case 3:
          if (control_.has_changed()) {
            handled = true;
            const JobControl value = control_.borrow_and_update();
            if (value == JobControl::Pause) stop_ = StopPause{};
            if (value == JobControl::Remove) stop_ = StopRemove{};
          }
          break;
        case 4:
          // The last range is in: the next tick, which checks for
          // completion, comes now.
          if (shared_->settled_hint.exchange(false, std::memory_order_acq_rel)) {
            handled = true;
            next_tick = Clock::now();
          }
          break;
      }
    }
    if (!handled) co_await wait(true, true, &*tasks_, next_tick);
  }
  if (abandon_) co_return std::move(*abandon_);
  co_return co_await stop();
}

asio::awaitable<void> Job::tick() {
  const auto now = Clock::now();
  JobShared& job = *shared_;

  if (sleep_->slept(suspended_time())) {
    // After a sleep every connection is dead or about to be; open them anew.
    tasks_->abort_all();
    for (auto& [id, state] : table_.states) {
      state.streak = 0;
      state.not_before = now;
    }
    last_progress_ = now;
    co_return;
  }

  const std::uint64_t written = job.disk.written_bytes();
  if (written > last_written_) {
    last_progress_ = now;
    job_meter_->add(written - last_written_);
  }
  last_written_ = written;
  const double job_rate = job_meter_->rate(now);

  const bool disk_limited = disk_streak_.disk_limited(job.disk.free_slots());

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
    s.age_slots(config_.tick);
    if (auto latency = job.min_latency()) s.setup_secs = std::min(static_cast<double>(*latency) / 1e6, 5.0);
    todo_bytes = s.todo.total();
    splittable = s.splittable_slots();
    steals_ = s.steals;
    for (const auto& [id, slot] : s.slots) in_flight_rest += slot.remaining();
  }

  TickFigures figures;
  figures.now = now;
  figures.job_rate = job_rate;
  figures.wanted =
      wanted_connections(todo_bytes, std::max<std::uint64_t>(config_.min_piece, 1), splittable, job_rate, in_flight_rest);
  for (const auto& [id, state] : table_.states) figures.in_use += state.counters->active.load();
  figures.cap = single_stream_ ? 1 : config_.max_connections;
  figures.disk_limited = disk_limited;
  figures.global_limit = config_.limiter ? config_.limiter->rate() : 0;

  if (first_stream_) {
    FirstStream stream = std::move(*first_stream_);
    first_stream_.reset();
    if (RouteState* state = table_.find_bind(probe_bind_)) {
      std::optional<SlotGrant> grant;
      {
        base::MutexLock lock(job.job_lock);
        grant = job.scheduler.pick_range(0);
        if (grant && grant->start != 0) {
          job.scheduler.retire_slot(grant->slot_id);
          grant.reset();
        }
      }
      if (grant) {
        state->counters->active.fetch_add(1);
        ++figures.in_use;
        if (figures.wanted > 0) --figures.wanted;
        start_task(*state,
                   HandedStart{std::move(*grant), std::move(stream.answer.response), std::move(stream.connection)},
                   0);
      }
    }
  }

  for (const std::string& id : table_.order) {
    RouteState* state = table_.find(id);
    if (state == nullptr) continue;
    route_step(*state, figures, [this](RouteState& s) { start_task(s, std::nullopt, pick_source(shared_->sources)); });
  }

  const std::optional<std::uint64_t> size = known_size();

  if (size) {
    bool settled = false;
    {
      base::MutexLock lock(job.job_lock);
      settled = job.scheduler.slots.empty() && job.scheduler.todo.empty();
    }
    if (settled) {
      auto flushed = co_await job.disk.flush();
      if (!flushed) {
        stop_ = EngineError::disk(flushed.error());
        co_return;
      }
      RangeSet missing = flushed->gaps_below(*size);
      if (missing.empty()) {
        // The last figures, so that the item keeps the finished ones: the
        // routes' bytes too, of which the last may have come after the routes
        // were looked at in this tick.
        for (auto& [id, state] : table_.states) state.last_bytes = state.counters->bytes.load();
        publish_report(now, flushed->total(), job_rate, figures);
        stop_ = StopComplete{};
        co_return;
      }
      // A write that failed without a word left a hole: fetch it again.
      base::MutexLock lock(job.job_lock);
      for (const ByteRange& r : missing) job.scheduler.todo.insert(r.start, r.end);
    }
  }

  if (!single_stream_ && Clock::now() >= next_checkpoint_) {
    if (!co_await checkpoint(Clock::now())) co_return;
  }

  if (auto stalled = stall_error(config_.give_up, Clock::now() - last_progress_, last_error_)) {
    stop_ = std::move(*stalled);
    co_return;
  }

  publish_report(now, written, job_rate, figures);
}

void Job::publish_report(Clock::time_point now, std::uint64_t written, double rate, const TickFigures& figures) {
  JobShared& job = *shared_;
  TickReading reading;
  reading.now = now;
  reading.file_name = paths_->file_name;
  reading.probe_size = probe_->size;
  reading.learned_size = job.learned();
  reading.written = written;
  RangeSet written_ranges;
  if (probe_->size) {
    written_ranges = job.disk.written_ranges();
    reading.written_ranges = &written_ranges;
  }
  reading.rate = rate;
  reading.connections = figures.in_use;
  reading.running_tasks = tasks_->running();
  for (const auto& [task, route] : task_routes_) reading.routes_with_tasks.insert(route);
  reading.map_cells = config_.map_cells;
  reading.single_stream = single_stream_;
  reading.global_limit = figures.global_limit;
  reading.live_sources = job.live_sources();
  reading.steals = steals_;
  reading.flush_ms = flush_ms_;
  reading.notes = notes_;
  progress_.publish(tick_report(table_, reading));
}

asio::awaitable<bool> Job::checkpoint(Clock::time_point start) {
  auto flushed = co_await shared_->disk.flush();
  if (!flushed) {
    stop_ = EngineError::disk(flushed.error());
    co_return false;
  }
  Journal journal = journal_of(request_.urls, known_size(), probe_->etag, probe_->last_modified, paths_->file_name,
                               std::move(*flushed));
  const std::filesystem::path& path = paths_->journal;
  auto written = co_await base::run_blocking([&path, &journal] { return write_journal(path, journal); });
  if (!written) {
    abandon_ = EngineError::disk(written.error());
    co_return false;
  }
  const auto took = Clock::now() - start;
  flush_ms_ = flush_millis(took);
  checkpoint_interval_ = checkpoint_interval(config_.checkpoint_min, took);
  next_checkpoint_ = Clock::now() + checkpoint_interval_;
  co_return true;
}

void Job::retry_path(RouteState& state, const EngineError& error) {
  (void)back_off_route(state, error, Clock::now(), fresh_random());
  const auto* status = error.get<engine_errors::Status>();
  if (status && status->code == 429) {
    {
      base::MutexLock lock(shared_->job_lock);
      shared_->scheduler.after_too_many_requests();
    }
    note_rate_limited(notes_);
  }
}

void Job::give_up_source(RouteState& state, std::size_t source, const EngineError& error, bool other_alive) {
  if (other_alive) {
    shared_->sources[source]->dead.store(true);
    notes_.emplace_back(notes::kMirrorDropped);
    retry_path(state, error);
    return;
  }
  if (expiry_times_.size() >= 3) {
    stop_ = EngineError::link_expired();
  } else {
    stop_ = error;
  }
}

asio::awaitable<void> Job::task_ended(base::TaskGroup<RangeResult>::Ended ended) {
  auto entry = task_routes_.extract(ended.id);
  if (entry.empty()) co_return;
  const std::string route_id = std::move(entry.mapped());
  RouteState* state = table_.find(route_id);
  if (state == nullptr || !ended.value) co_return;  // route gone, or the task was aborted

  const RangeResult& result = *ended.value;
  switch (result.outcome.kind()) {
    case RangeOutcome::Kind::Surplus:
      co_return;
    case RangeOutcome::Kind::Idle:
      state->not_before = Clock::now() + config_.tick;
      co_return;
    case RangeOutcome::Kind::RangesIgnored:
      co_await go_single_stream();
      co_return;
    case RangeOutcome::Kind::Failed:
      break;
  }
  const EngineError& error = *result.outcome.error();
  const std::size_t s = std::min<std::size_t>(result.source, shared_->sources.size() - 1);
  Source& source = *shared_->sources[s];

  if (is_expiry(error) && result.generation < source.generation.load()) {
    // Failed on a link that was refreshed after the task read it.
    state->not_before = Clock::now();
    co_return;
  }
  last_error_ = error.to_string();
  state->error = last_error_;

  if (error.is(EngineError::Kind::FileChanged) || error.is(EngineError::Kind::Disk)) {
    stop_ = error;
    co_return;
  }
  if (!is_expiry(error)) {
    if (is_retryable(error)) {
      retry_path(*state, error);
    } else {
      stop_ = error;
    }
    co_return;
  }

  const auto now = Clock::now();
  keep_recent(expiry_times_, now);
  bool other_alive = false;
  for (std::size_t i = 0; i < shared_->sources.size(); ++i) {
    if (i != s && !shared_->sources[i]->dead.load()) other_alive = true;
  }
  if (expiry_times_.size() >= 3) {
    give_up_source(*state, s, error, other_alive);
    co_return;
  }
  expiry_times_.push_back(now);

  // The loop waits for the refresh: no tick runs meanwhile, and the route
  // table cannot change under `state`.
  const std::optional<net::BindTarget> bind = state->counters->route.bind;
  const base::Url origin = source.origin_link;
  auto fresh = co_await probe_link(origin, options_, bind);
  if (fresh) {
    // After the server stopped honouring ranges, either answer about them is
    // what this job has seen already.
    const bool changed = ranges_ignored_ ? fresh->size != shared_->size
                                         : refresh_shows_change(*fresh, shared_->size, single_stream_);
    if (changed) {
      stop_ = EngineError::file_changed();
      co_return;
    }
    source.replace_link(fresh->final_url);
    state->not_before = Clock::now();
    co_return;
  }
  if (is_retryable(fresh.error())) {
    retry_path(*state, error);
  } else {
    give_up_source(*state, s, error, other_alive);
  }
}

// A whole file came back for a ranged request of the same file: the server
// no longer honours ranges (a node behind the same name that never did, or
// one under load). One stream from byte 0 still gets the file; what is on
// disk cannot be resumed by it, nor by a later start.
asio::awaitable<void> Job::go_single_stream() {
  if (single_stream_) co_return;
  single_stream_ = true;
  ranges_ignored_ = true;
  tasks_->abort_all();
  while (auto ended = co_await tasks_->next_ended()) task_routes_.erase(ended->id);
  first_stream_.reset();
  shared_->single_stream.store(true, std::memory_order_release);
  {
    base::MutexLock lock(shared_->job_lock);
    Scheduler& s = shared_->scheduler;
    RangeSet all;
    all.insert(0, shared_->size.value_or(kUnknownEnd));
    s.todo = std::move(all);
    s.make_single_stream();
  }
  auto cut = co_await shared_->disk.truncate();
  if (!cut) {
    stop_ = EngineError::disk(cut.error());
    co_return;
  }
  const std::filesystem::path& journal = paths_->journal;
  co_await base::run_blocking([&journal] { base::remove_file_quietly(journal); });
  notes_.emplace_back(notes::kRangesIgnored);
}

asio::awaitable<JobResult> Job::stop() {
  tasks_->abort_all();
  while (co_await tasks_->next_ended()) {
  }
  task_routes_.clear();

  StopRequest request = std::move(*stop_);
  if (std::holds_alternative<StopComplete>(request)) {
    const std::optional<ChecksumSpec> expected = expected_checksum(request_.checksum, probe_->checksum);
    const std::uint64_t size = known_size().value_or(0);
    auto finished = co_await finish_download(job_end(), expected, [this, size] {
      progress_.publish(verifying_report(new_snapshot(request_.file_name, request_.urls.front(), Phase::Verifying, notes_),
                                         paths_->file_name, size, single_stream_));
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

}  // namespace

boost::asio::awaitable<JobResult> run_job(JobRequest request, JobConfig config,
                                          base::WatchReceiver<JobControl> control, RoutesReceiver routes,
                                          ProgressSink& progress) {
  Job job(std::move(request), std::move(config), std::move(control), std::move(routes), progress);
  co_return co_await job.run();
}

}  // namespace kelp::engine
