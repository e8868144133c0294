// The queue's scheduler task: run_scheduler starts queued items in queue
// order while fewer than max_concurrent run, each as a job of run_item (see
// job_runner.cpp). Not to be confused with a download's range Scheduler.
// Runs on the runtime's threads and never holds the state lock while it
// waits; its saves only wake the saver.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/manager/manager.hpp"

namespace kelp::engine {

namespace {

Result<JobRequest, EngineError> request_for(const Item& item) {
  if (item.links.empty()) return EngineError::invalid_url("no url");
  JobRequest r;
  r.urls = item.links;
  r.notes = item.link_notes;
  r.dir = item.dir;
  r.headers = item.headers;
  r.headers.insert(r.headers.end(), item.secret_headers.begin(), item.secret_headers.end());
  r.file_name = item.file_name;
  r.checksum = item.checksum_spec;
  if (!item.shown_name.empty()) r.resume_name = item.shown_name;
  r.owner = item.owner;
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

bool Manager::start_next() {
  DownloadId id;
  Result<JobRequest, EngineError> request = EngineError::invalid_url("no url");
  JobConfig config;
  RoutesReceiver routes = *routes_;
  std::optional<base::WatchReceiver<JobControl>> control;
  {
    base::MutexLock lock(state_mu_);
    // Items told to pause or leave keep Running until their job returns.
    auto running = std::count_if(state_.items.begin(), state_.items.end(),
                                 [](const Item& i) { return i.status == Status::Running; });
    if (static_cast<std::uint64_t>(running) >= state_.settings.max_concurrent) return false;
    // A job of an item no saved list holds would leave files that no start
    // can tell from another copy's of this state folder: it waits for the
    // save, which wakes the scheduler.
    auto it = std::find_if(state_.items.begin(), state_.items.end(),
                           [](const Item& i) { return i.status == Status::Queued && i.on_disk && !i.removing; });
    if (it == state_.items.end()) return false;
    id = it->id;
    request = request_for(*it);
    config = JobConfig::for_start(state_.settings.connections_per_network, global_limiter_, batch_budget_);
    auto [tx, rx] = base::make_watch<JobControl>(JobControl::Run);
    it->control.reset();  // an older sender closes its channel first
    it->control.emplace(std::move(tx));
    it->status = Status::Running;
    it->error.reset();
    control.emplace(std::move(rx));
  }
  save();
  // No event: the first one that shows the item running comes from the job's first report.
  boost::asio::co_spawn(
      executor_,
      run_item(shared_from_this(), id, std::move(request), std::move(config), std::move(routes), std::move(*control)),
      boost::asio::detached);
  return true;
}

}  // namespace kelp::engine
