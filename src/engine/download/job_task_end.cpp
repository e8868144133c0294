// What the job's loop does when a range task ends: back-offs, link
// refreshes, dropped mirrors, and the switch to one stream.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/download/retry.hpp"
#include "engine/download/snapshot.hpp"

namespace kelp::engine {

namespace asio = boost::asio;

asio::awaitable<void> JobLoop::task_ended(Tasks::Ended ended) {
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
      state->not_before = Clock::now() + job_.config.tick;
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
  co_await refresh_expired_link(*state, s, error);
}

// The link of `source` expired under a task of `state`: it is probed again
// from its origin and goes on with the fresh link, unless expiries come too
// often or the file changed meanwhile.
asio::awaitable<void> JobLoop::refresh_expired_link(RouteState& state, std::size_t s, const EngineError& error) {
  Source& source = *shared_->sources[s];
  const auto now = Clock::now();
  keep_recent(expiry_times_, now);
  bool other_alive = false;
  for (std::size_t i = 0; i < shared_->sources.size(); ++i) {
    if (i != s && !shared_->sources[i]->dead.load()) other_alive = true;
  }
  if (expiry_times_.size() >= 3) {
    give_up_source(state, s, error, other_alive);
    co_return;
  }
  expiry_times_.push_back(now);

  // The loop waits for the refresh: no tick runs meanwhile, and the route
  // table cannot change under `state`.
  const std::optional<net::BindTarget> bind = state.counters->route.bind;
  const base::Url origin = source.origin_link;
  auto probed = co_await unless_control_changes(job_, probe_link(origin, job_.options, bind));
  if (!probed) co_return;  // a stop was asked: the loop takes it next
  auto& fresh = *probed;
  if (fresh) {
    // After the server stopped honouring ranges, either answer about them is
    // what this job has seen already.
    const bool changed =
        ranges_ignored_ ? fresh->size != shared_->size : refresh_shows_change(*fresh, shared_->size, single_stream_);
    if (changed) {
      stop_ = EngineError::file_changed();
      co_return;
    }
    source.replace_link(fresh->final_url);
    state.not_before = Clock::now();
    co_return;
  }
  if (is_retryable(fresh.error())) {
    retry_path(state, error);
  } else {
    give_up_source(state, s, error, other_alive);
  }
}

void JobLoop::retry_path(RouteState& state, const EngineError& error) {
  (void)back_off_route(state, error, Clock::now(), fresh_random());
  const auto* status = error.get<engine_errors::Status>();
  if (status && status->code == 429) {
    {
      base::MutexLock lock(shared_->job_lock);
      shared_->scheduler.after_too_many_requests();
    }
    note_rate_limited(job_.notes);
  }
}

void JobLoop::give_up_source(RouteState& state, std::size_t source, const EngineError& error, bool other_alive) {
  if (other_alive) {
    shared_->sources[source]->dead.store(true);
    job_.notes.emplace_back(notes::kMirrorDropped);
    retry_path(state, error);
    return;
  }
  if (expiry_times_.size() >= 3) {
    stop_ = EngineError::link_expired();
  } else {
    stop_ = error;
  }
}

// A whole file came back for a ranged request of the same file: the server
// no longer honours ranges (a node behind the same name that never did, or
// one under load). One stream from byte 0 still gets the file; what is on
// disk cannot be resumed by it, nor by a later start.
asio::awaitable<void> JobLoop::go_single_stream() {
  if (single_stream_) co_return;
  single_stream_ = true;
  ranges_ignored_ = true;
  tasks_.abort_all();
  while (auto ended = co_await tasks_.next_ended()) task_routes_.erase(ended->id);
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
  // The part file is emptied with its journal still in place, and the
  // journal is replaced after, before the stream writes a byte: a part file
  // that may hold data always has a journal naming it. The old journal's
  // done ranges cannot be taken for the emptied file: its evidence and its
  // length refuse them.
  auto cut = co_await shared_->disk.truncate();
  if (!cut) {
    stop_ = EngineError::disk(cut.error());
    co_return;
  }
  // Nothing done now, on disk too: the journal may say again whose the part
  // file is, so that a start after a kill clears it and keeps the name.
  auto marked = co_await job_.journal.write_first();
  if (!marked) {
    stop_ = EngineError::disk(marked.error());
    co_return;
  }
  job_.notes.emplace_back(notes::kRangesIgnored);
}

}  // namespace kelp::engine
