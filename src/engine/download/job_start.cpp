// The start of a job: the waits for a network and the probe rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task_group.hpp"
#include "engine/download/job_end.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/download/loop_rules.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/range_task.hpp"
#include "engine/download/retry.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/http/endpoint.hpp"

namespace kelp::engine {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the first request for a link is: a probe alone, when the folder holds
// a journal of the link (JobJournal::look_for_journal), so that a resume does
// not open a stream from byte 0 it may not need; else a request for the whole
// file, whose body goes on as the first range. Whether the job resumes is
// decided only later, by the path choice.
enum class Opening : std::uint8_t { ProbeOnly, FirstStream };

// Connections a start opens before the probe's answer tells the size: the
// probe's own and one spare.
constexpr std::uint64_t kOpenedBeforeSize = 2;

// The connections a start opens on `route`, one of `routes`: its first
// target, no more than the speed limits need.
std::uint64_t opening_connections(const JobContext& job, const Route& route, std::size_t routes) {
  const std::uint64_t global = DownloadLimits::rate_of(job.config);
  return std::min({std::max<std::uint64_t>(job.config.route_start(routes), 1), connections_for_limit(global),
                   connections_for_limit(route.limit())});
}

// Every connection of the start is sized as if it were one of the opening
// connections of its route.
void size_start_buffers(JobContext& job, const RouteList& routes) {
  const std::uint64_t global = DownloadLimits::rate_of(job.config);
  ReceiveBuffers::Sizes sizes;
  ReceiveBuffers::Leaving leaving;
  for (const Route& route : routes) {
    const std::uint64_t n = opening_connections(job, route, routes.size());
    sizes.emplace_back(route.bind, limited_receive_buffer(global, n, route.limit(), n));
    for (auto& entry : leaving_receive_buffers(route, global, n, n)) leaving.push_back(std::move(entry));
  }
  job.receive_buffers->assign(sizes, std::move(leaving));
}

// One probe round: every route for the first link, then every route for each
// mirror in turn, so that a mirror that answers leads the download when the
// first link cannot. The first round of a start also opens connections for
// the first tasks beside its first probe. What the probe found, or the error
// that judges the round: the first link's only, so mirrors never make a
// download give up sooner than it would without them.
asio::awaitable<Result<StartedJob, EngineError>> probe_round(JobContext& job, const RouteList& routes, Opening opening,
                                                             std::uint32_t failed_rounds) {
  std::optional<EngineError> round_error;
  std::vector<IdleConnection> idle;
  const std::size_t tries = routes.size() * job.request.urls.size();
  for (std::size_t t = 0; t < tries; ++t) {
    const std::size_t l = t / routes.size();
    const base::Url& link = job.request.urls[l];
    const std::optional<net::BindTarget> bind = routes[t % routes.size()].bind;
    using Attempt = Result<Connection, EngineError>;
    base::TaskGroup<Attempt> attempts(job.executor);
    if (t == 0 && failed_rounds == 0) {
      // A link that leads nowhere fails its probe below.
      const auto endpoint = Endpoint::from_url(link);
      // Before the size is known only one spare goes beside the probe: a small
      // file needs no more, and the tick opens what a large one needs as soon
      // as the plan knows its size.
      const std::uint64_t first_count =
          endpoint ? std::min<std::uint64_t>(opening_connections(job, routes.front(), routes.size()), kOpenedBeforeSize)
                   : 0;
      for (std::uint64_t n = 1; n < first_count; ++n) {
        // On a lane each: the range task that takes the connection later runs on its lane.
        attempts.spawn_on(base::next_lane(job.executor), open_connection(bind, *endpoint, job.options));
      }
    }

    std::optional<EngineError> error;
    std::optional<ProbeInfo> probe;
    std::optional<FirstStream> stream;
    const auto asked_at = Clock::now();
    if (opening == Opening::ProbeOnly) {
      auto probed = co_await probe_link(link, job.options, bind);
      if (probed) {
        probe = std::move(*probed);
      } else {
        error = probed.error();
      }
    } else {
      auto opened = co_await open_first(link, job.options, bind);
      if (opened) {
        probe = std::move(opened->info);
        stream = std::move(opened->stream);
      } else {
        error = opened.error();
      }
    }
    const Clock::duration answer_wait = Clock::now() - asked_at;

    if (t == 0) {
      if (!error && probe->accepts_ranges && probe->size) {
        std::vector<std::pair<std::uint64_t, Connection>> opened;
        while (auto ended = co_await attempts.next_ended()) {
          if (ended->value && *ended->value) opened.emplace_back(ended->id, std::move(**ended->value));
        }
        std::sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [id, c] : opened) idle.push_back(IdleConnection{bind, std::move(c)});
      } else {
        attempts.abort_all();
      }
    }

    if (error) {
      if (l == 0) round_error = std::move(error);
      continue;
    }
    job.reset_notes();
    co_return StartedJob{std::move(*probe), l, bind, std::move(stream), std::move(idle), answer_wait};
  }
  co_return round_error.value_or(EngineError::no_interface());
}

}  // namespace

asio::awaitable<StartOutcome> start_job(JobContext& job) {
  const auto started = Clock::now();
  Opening opening = Opening::FirstStream;
  {
    // Finished and moved by an earlier start of this item that ended before
    // it was recorded: that file is this download, with no request at all.
    auto finished = co_await job.journal.find_finished();
    if (finished && job.request.checksum) {
      auto digest = co_await file_digest(finished->path, job.request.checksum->algo);
      if (!digest) co_return JobResult(digest.error());
      // Changed since it was verified and moved: no longer the download's
      // file, which is fetched again beside it.
      if (*digest != job.request.checksum->hex) finished.reset();
    }
    if (finished) {
      co_return JobResult(JobOutcome(job_outcomes::Completed{finished->path, finished->size, finished->journal}));
    }
    if (co_await job.journal.look_for_journal()) opening = Opening::ProbeOnly;
  }
  std::uint32_t failed_rounds = 0;
  for (;;) {
    switch (job.control.borrow_and_update()) {
      case JobControl::Pause:
        co_return JobResult(JobOutcome(job_outcomes::Paused{}));
      case JobControl::Remove:
        co_return JobResult(JobOutcome(job_outcomes::Removed{}));
      case JobControl::Run:
        break;
    }
    RouteList routes = job.current_routes(true);
    job.note_waiting_for_network(routes.empty());
    if (routes.empty()) {
      job.publish(Phase::WaitingForNetwork);
      std::optional<Clock::time_point> deadline;
      if (job.routes.sender_gone()) deadline = Clock::now() + 1s;
      co_await wait_any(job, {.control = true, .routes = true, .deadline = deadline});
      if (job.control.has_changed() || job.routes.has_changed()) continue;
      if (deadline && Clock::now() >= *deadline) co_return JobResult(EngineError::no_interface());
      continue;  // a channel's sender went away; look again
    }

    job.publish(Phase::Probing);
    size_start_buffers(job, routes);
    auto round = co_await unless_control_changes(job, probe_round(job, routes, opening, failed_rounds));
    if (!round) continue;  // a pause or a removal, taken at the top
    if (*round) co_return std::move(**round);

    const EngineError error = round->error();
    if (auto end = probe_round_end(error, job.config.give_up, Clock::now() - started)) co_return JobResult(*end);
    ++failed_rounds;
    job.reset_notes(notes::probe_failed(error.to_string()));
    job.publish(Phase::Retrying);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             probe_retry_delay(error, failed_rounds, fresh_random()));
    while (Clock::now() < deadline && !job.control.has_changed()) {
      co_await wait_any(job, {.control = true, .deadline = deadline});
    }
  }
}

}  // namespace kelp::engine
