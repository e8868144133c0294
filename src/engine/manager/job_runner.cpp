// The scheduler task and the job runner. run_scheduler starts queued items in
// queue order while fewer than max_concurrent run; run_item runs one job and
// records its outcome; run_trimmer gives memory back when they have been
// idle a while. All run on the runtime's threads and never hold the state
// lock while they wait; saves run inline and block the thread briefly.

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/sleep.hpp"
#include "base/memory/free_memory.hpp"
#include "base/memory/quiet_trim.hpp"
#include "base/text/utf8.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

namespace {

// How long no job may have run before the free memory goes back. Long
// enough that a queue moving from one download to the next, or a user
// adding links one after another, keeps its buffers; short enough that an
// idle program is small again soon after its downloads end.
constexpr auto kQuietSpell = std::chrono::seconds(5);

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

JobRequest request_for(const Item& item) {
  JobRequest r;
  for (const auto& text : item.urls) {
    if (auto url = base::Url::parse(text)) r.urls.push_back(std::move(*url));
  }
  r.dir = item.dir;
  r.headers = item.headers;
  r.headers.insert(r.headers.end(), item.secret_headers.begin(), item.secret_headers.end());
  r.file_name = item.file_name;
  if (item.checksum) r.checksum = parse_checksum(*item.checksum);
  if (!item.shown_name.empty()) r.resume_name = item.shown_name;
  return r;
}

}  // namespace

// Holds the manager only while it works, so that a manager nobody else holds
// can go; its destructor wakes this task, which then ends.
boost::asio::awaitable<void> Manager::run_scheduler(std::weak_ptr<Manager> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->start_next()) continue;
    // A wake-up given between the check and the wait is stored by the signal.
    auto woken = self->wake_.notified();
    self.reset();
    co_await std::move(woken);
  }
}

// Holds the manager only while it looks, as the scheduler does. Also woken
// every quiet spell while jobs run, to see that they still do.
boost::asio::awaitable<void> Manager::run_trimmer(std::weak_ptr<Manager> weak) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  base::QuietTrim trim(kQuietSpell, Clock::now());
  bool woken = false;
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const auto now = Clock::now();
    // A wake-up is a job that has just ended.
    if (woken || self->any_running()) trim.active(now);
    if (trim.take_due(now)) base::release_free_memory();
    auto notified = self->trim_wake_.notified();
    self.reset();
    const auto next = trim.next();
    if (!next) {
      co_await std::move(notified);
      woken = true;
      continue;
    }
    auto first = co_await (std::move(notified) || base::sleep_until(*next));
    woken = first.index() == 0;
  }
}

bool Manager::any_running() {
  base::MutexLock lock(state_mu_);
  return std::any_of(state_.items.begin(), state_.items.end(),
                     [](const Item& i) { return i.status == Status::Running; });
}

bool Manager::start_next() {
  std::uint64_t id;
  JobRequest request;
  JobConfig config;
  RoutesReceiver routes = *routes_;
  std::optional<base::WatchReceiver<JobControl>> control;
  {
    base::MutexLock lock(state_mu_);
    // Items told to pause or leave keep Running until their job returns.
    auto running = std::count_if(state_.items.begin(), state_.items.end(),
                                 [](const Item& i) { return i.status == Status::Running; });
    if (static_cast<std::uint64_t>(running) >= state_.settings.max_concurrent) return false;
    auto it = std::find_if(state_.items.begin(), state_.items.end(),
                           [](const Item& i) { return i.status == Status::Queued; });
    if (it == state_.items.end()) return false;
    id = it->id;
    request = request_for(*it);
    config = JobConfig::for_start(state_.settings.connections_per_network, global_limiter_);
    auto [tx, rx] = base::make_watch<JobControl>(JobControl::Run);
    it->control.reset();  // an older sender closes its channel first
    it->control.emplace(std::move(tx));
    it->status = Status::Running;
    it->error.reset();
    control.emplace(std::move(rx));
  }
  save();
  // No event: the first one that shows the item running comes from the job's first report.
  boost::asio::co_spawn(executor_,
                        run_item(shared_from_this(), id, std::move(request), std::move(config), std::move(routes),
                                 std::move(*control)),
                        boost::asio::detached);
  return true;
}

boost::asio::awaitable<void> Manager::run_item(std::shared_ptr<Manager> self, std::uint64_t id, JobRequest request,
                                               JobConfig config, RoutesReceiver routes,
                                               base::WatchReceiver<JobControl> control) {
  ProgressSink sink([m = self.get(), id](Snapshot s) { m->on_progress(id, std::move(s)); });
  JobResult result = EngineError::unexpected("no download job is installed");
  if (self->run_job_) {
    result = co_await self->run_job_(std::move(request), std::move(config), std::move(control), std::move(routes),
                                     sink);
  }
  self->record_outcome(id, std::move(result));
}

void Manager::record_outcome(std::uint64_t id, JobResult result) {
  Event event;
  std::optional<std::filesystem::path> journal;
  {
    base::MutexLock lock(state_mu_);
    auto it = std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& i) { return i.id == id; });
    if (it == state_.items.end()) return;  // gone: the outcome is dropped
    it->control.reset();
    it->snapshot.reset();
    if (auto* outcome = std::get_if<JobOutcome>(&result)) {
      if (auto* done = std::get_if<job_outcomes::Completed>(outcome)) {
        journal = std::move(done->journal);
        it->status = Status::Completed;
        it->path = done->path;
        it->size = done->size;
        it->done = done->size;
        it->finished_at = unix_now();
        it->shown_name = done->path.has_filename() ? base::decode_utf8_lossy(done->path.filename().native()) : "";
      } else {
        it->status = Status::Paused;
      }
    } else {
      it->status = Status::Failed;
      it->error = std::get<EngineError>(result).to_string();
    }
    if (it->removing) {
      event.value = Event::Removed{id};
      state_.items.erase(it);
    } else {
      event.value = Event::Item{it->view()};
    }
  }
  // After the edit: a save that copies the list from now on holds the
  // completion, and only such a save may take the journal away.
  if (journal) {
    base::MutexLock saving(save_lock_);
    recorded_journals_.push_back(std::move(*journal));
  }
  save();
  emit(std::move(event));
  wake_.notify_one();
  trim_wake_.notify_one();
}

}  // namespace kelp::engine
