/*
 * Sets up one download and takes it through its phases. run_job gathers the arguments into a
 * JobContext held in its own coroutine frame, then awaits the start, the plan and the transfer
 * loop on a new strand; the first two can end the job early. The context also serves those phases:
 * it publishes snapshots, keeps the notes and filters the route list. wait_any lets a phase sleep
 * until the first of several sources stirs.
 */
#include "engine/download/job.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.hpp"
#include "base/text/white_space.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/http/request.hpp"

namespace kelp::engine {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// `urls` must not be empty; run_job checks that before it builds the context that calls this.
RequestOptions options_for(const JobRequest& request, const JobConfig& config) {
  RequestOptions o;
  o.user_agent = config.user_agent;
  o.headers = request.headers;
  o.origin.emplace(request.urls.front());
  o.connect_timeout = config.connect_timeout;
  o.head_timeout = config.head_timeout;
  o.tls = config.tls;
  return o;
}

// Stands in for a source that takes no part in a wait; only cancellation ends it.
asio::awaitable<void> never() { co_await base::sleep_until(Clock::time_point::max()); }

// With the sender gone no further version can come, so the channel counts as silent; a wait that
// returned at once would make its caller spin. No value is handed back: the caller reads the
// channel itself.
template <class T>
asio::awaitable<void> channel_change(const base::WatchReceiver<T>& rx) {
  if (rx.sender_gone()) {
    co_await never();
  } else {
    co_await rx.wait_changed();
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

// `started` refers into `start`: plan_job works on it in place, and only then is it moved into the
// loop. The loop is given the caller's executor, not the strand this coroutine runs on.
asio::awaitable<JobResult> run_phases(JobContext& job) {
  StartOutcome start = co_await start_job(job);
  if (auto* ended = std::get_if<JobResult>(&start)) co_return std::move(*ended);
  StartedJob& started = std::get<StartedJob>(start);
  auto planned = co_await plan_job(job, started);
  if (!planned) co_return planned.error();
  JobLoop loop(job, std::move(started), std::move(*planned), job.executor);
  co_return co_await loop.run();
}

}  // namespace

// One generator per thread, seeded on its first use there, so callers on different lanes need no
// lock.
std::uint64_t fresh_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// Members are initialised in the order the class declares them, and `options`, `loopback` and
// `journal` read `request` and `config`, so those two must be declared ahead of them.
JobContext::JobContext(JobRequest r, JobConfig c, base::WatchReceiver<JobControl> control_rx, RoutesReceiver routes_rx,
                       ProgressSink& sink, asio::any_io_executor ex)
    : executor(std::move(ex)),
      request(std::move(r)),
      config(std::move(c)),
      control(std::move(control_rx)),
      routes(std::move(routes_rx)),
      progress(sink),
      options(options_for(request, config)),
      loopback(is_loopback_host(request.urls.front())),
      loopback_route(Route::system_default()),
      receive_buffers(std::make_shared<ReceiveBuffers>()),
      journal(request.dir, request.urls, request.owner) {
  options.receive_buffers = receive_buffers;
  notes = request.notes;
}

// Drops whatever notes the run has gathered and starts again from the item's own, which thus stay
// first.
void JobContext::reset_notes(std::optional<std::string> note) {
  notes = request.notes;
  if (note) notes.push_back(std::move(*note));
}

void JobContext::publish(Phase phase) {
  // Until the paths are chosen, the name the item's files already have (a
  // numbered one, say): a start that fails early must not make the item show,
  // and look for its files under, another name.
  const bool named = request.resume_name && !base::trim_white_space(*request.resume_name).empty();
  // A resume_name of "a (2).bin" wins over a file_name of "a.bin"; one of white space only counts
  // as absent.
  progress.publish(new_snapshot(named ? request.resume_name : request.file_name, request.urls.front(), phase, notes));
}

asio::awaitable<void> control_change(JobContext& job) { co_await channel_change(job.control); }

// Without `mark_seen` the version stays unseen, so a later wait on the channel still wakes for it.
RouteList JobContext::current_routes(bool mark_seen) {
  RouteList list = mark_seen ? routes.borrow_and_update() : routes.borrow();
  if (!loopback) return list;
  // A socket bound to an adapter never reaches the loopback network, and the
  // loopback network needs no adapter: the system's routing takes it,
  // whatever the networks setting.
  std::erase_if(list, [](const Route& r) { return r.bind.has_value(); });
  // The context's one fallback route is reused, because system_default makes a new limiter at each
  // call. For other hosts an empty list is returned empty.
  if (list.empty()) list.push_back(loopback_route);
  return list;
}

// Safe to repeat: the note is added only when absent, so there is at most one for the erase to
// find.
void JobContext::note_waiting_for_network(bool waiting) {
  const auto it = std::find(notes.begin(), notes.end(), notes::kWaitingForNetwork);
  if (waiting && it == notes.end()) notes.emplace_back(notes::kWaitingForNetwork);
  if (!waiting && it != notes.end()) notes.erase(it);
}

// Does not say which source ended the wait, so the caller must look at each again. The awaitables
// start only at the co_await, and the first to finish cancels the others. A source left out
// becomes a wait without end; with none chosen, only cancellation returns.
asio::awaitable<void> wait_any(JobContext& job, const WaitSources& sources) {
  auto control = sources.control ? channel_change(job.control) : never();
  auto routes = sources.routes ? channel_change(job.routes) : never();
  auto task = task_end_or_never(sources.tasks);
  auto timer = base::sleep_until(sources.deadline.value_or(Clock::time_point::max()));
  auto settled = settled_or_never(sources.settled);
  co_await (std::move(control) || std::move(routes) || std::move(task) || std::move(timer) || std::move(settled));
}

boost::asio::awaitable<JobResult> run_job(JobRequest request, JobConfig config, base::WatchReceiver<JobControl> control,
                                          RoutesReceiver routes, ProgressSink& progress) {
  if (request.urls.empty()) co_return EngineError::invalid_url("no url");
  JobContext job(std::move(request), std::move(config), std::move(control), std::move(routes), progress,
                 co_await asio::this_coro::executor);
  // The phases borrow `job` by reference, which holds because this frame awaits them to the end.
  // use_awaitable brings their exceptions back here and passes a cancellation on to them.
  co_return co_await asio::co_spawn(asio::make_strand(job.executor), run_phases(job), asio::use_awaitable);
}

}  // namespace kelp::engine
