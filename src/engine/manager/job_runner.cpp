// The job runner: run_item runs one job of an item that run_queue started
// and records its outcome. It runs on the runtime's threads and never holds
// the state lock while it waits; its saves only wake the saver.

#include "base/text/utf8.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

boost::asio::awaitable<void> Manager::run_item(std::shared_ptr<Manager> self, std::uint64_t id,
                                               Result<JobRequest, EngineError> request, JobConfig config,
                                               RoutesReceiver routes, base::WatchReceiver<JobControl> control) {
  ProgressSink sink([m = self.get(), id](Snapshot s) { m->on_progress(id, std::move(s)); });
  JobResult result = EngineError::unexpected("no download job is installed");
  if (!request) {
    result = request.error();
  } else if (self->run_job_) {
    result =
        co_await self->run_job_(std::move(*request), std::move(config), std::move(control), std::move(routes), sink);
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
    // With the edit: only a save whose copy holds the completion may take
    // the journal away.
    if (journal) recorded_journals_.push_back(std::move(*journal));
    if (it->removing) {
      event.value = Event::Removed{id};
      state_.items.erase(it);
    } else {
      event.value = Event::Item{it->view()};
    }
  }
  save();
  emit(std::move(event));
  wake_.notify_one();
  trim_wake_.notify_one();
}

}  // namespace kelp::engine
