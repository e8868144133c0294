// The job runner: run_item runs one job of an item that run_scheduler started
// and records its outcome. It runs on the runtime's threads and never holds
// the state lock while it waits; its saves only wake the saver.

#include "base/text/utf8.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

boost::asio::awaitable<void> Manager::run_item(std::shared_ptr<Manager> self, DownloadId id,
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

void Manager::record_outcome(DownloadId id, JobResult result) {
  // An item that is gone drops the outcome.
  const auto recorded = edit_item(id, [&](Item& item) KELP_REQUIRES(state_mu_) {
    item.control.reset();
    item.snapshot.reset();
    if (auto* outcome = std::get_if<JobOutcome>(&result)) {
      if (auto* done = std::get_if<job_outcomes::Completed>(outcome)) {
        item.status = Status::Completed;
        item.path = done->path;
        item.size = done->size;
        item.done = done->size;
        item.finished_at = unix_now();
        item.shown_name = done->path.has_filename() ? base::decode_utf8_lossy(done->path.filename().native()) : "";
        // With the edit: only a save whose copy holds the completion may
        // take the journal away.
        if (done->journal) recorded_journals_.push_back(std::move(*done->journal));
      } else {
        item.status = Status::Paused;
      }
    } else {
      item.status = Status::Failed;
      item.error = std::get<EngineError>(result).to_string();
    }
    return item.removing ? AfterEdit::Drop : AfterEdit::Save;
  });
  if (recorded) trim_wake_.notify_one();
}

}  // namespace kelp::engine
