// The plan of a job: everything between the probe and the first tick.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/files.hpp"
#include "engine/download/job_parts.hpp"
#include "engine/download/mirror.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/scheduler.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/storage/part_paths.hpp"

namespace kelp::engine {

namespace {

namespace asio = boost::asio;

std::string host_text(const base::Url& link) { return std::string(link.host().value_or("")); }

asio::awaitable<std::optional<EngineError>> make_folder(const std::filesystem::path& dir) {
  auto made = co_await base::run_blocking([&dir]() -> std::error_code {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  });
  if (made) co_return EngineError::disk(IoError::from_error_code(made));
  co_return std::nullopt;
}

asio::awaitable<JobPaths> pick_paths(const JobContext& job, const ProbeInfo& probe) {
  PathQuery query;
  query.dir = job.request.dir;
  query.first_link = job.request.urls.front().href();
  query.file_name = job.request.file_name;
  query.resume_name = job.request.resume_name;
  query.owner = job.request.owner;
  query.probe_file_name = probe.file_name;
  query.size = probe.size;
  query.etag = probe.etag;
  query.last_modified = probe.last_modified;
  query.accepts_ranges = probe.accepts_ranges;
  co_return co_await base::run_blocking([&query] { return choose_paths(query); });
}

// Each mirror after the leading link that serves the same file joins
// `sources`; one that cannot leaves a note instead. Links before the leading
// one failed their probe just now.
asio::awaitable<void> add_mirrors(JobContext& job, const StartedJob& started,
                                  std::vector<std::unique_ptr<Source>>& sources) {
  std::optional<net::BindTarget> mirror_bind;
  {
    RouteList now = job.current_routes(false);
    if (!now.empty()) mirror_bind = now.front().bind;
  }
  for (std::size_t i = started.lead + 1; i < job.request.urls.size(); ++i) {
    const base::Url& mirror = job.request.urls[i];
    auto probed = co_await probe_link(mirror, job.options, mirror_bind);
    if (!probed) {
      job.notes.push_back(notes::mirror_failed(probed.error().to_string(), host_text(mirror)));
      continue;
    }
    auto same = co_await same_file(mirror_bind, job.options, started.probe, *probed);
    if (!same) {
      job.notes.push_back(notes::mirror_failed(same.error().to_string(), host_text(mirror)));
    } else if (!*same) {
      job.notes.push_back(notes::mirror_different_file(host_text(mirror)));
    } else {
      sources.push_back(std::make_unique<Source>(mirror, probed->final_url, probed->etag, probed->last_modified,
                                                 probed->etag_confirmed));
    }
  }
}

Scheduler scheduler_for(const JobConfig& config, const std::optional<std::uint64_t> size, const RangeSet& done) {
  RangeSet todo;
  if (size) {
    todo = done.gaps_below(*size);
  } else {
    todo.insert(0, kUnknownEnd);
  }
  Scheduler scheduler(std::move(todo));
  scheduler.min_piece = config.min_piece;
  scheduler.max_piece = config.max_piece;
  scheduler.first_piece = config.first_piece;
  scheduler.piece_secs = config.piece_secs;
  scheduler.min_steal = config.min_steal;
  scheduler.steal_horizon = config.steal_horizon;
  scheduler.tail_first = config.tail_first;
  return scheduler;
}

// The steps after the paths are picked: the sources, the space, the part file
// and its writer (`plan.shared`), and the first journal of a fresh start.
asio::awaitable<std::optional<EngineError>> open_download(JobContext& job, StartedJob& started, JobPlan& plan) {
  const ProbeInfo& probe = started.probe;
  const JobPaths& paths = plan.paths;
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<Source>(job.request.urls[started.lead], probe.final_url, probe.etag,
                                             probe.last_modified, probe.etag_confirmed));
  // A stop asked meanwhile leaves the mirrors not yet checked out; the loop
  // takes the stop at its first look.
  if (!plan.single_stream) co_await unless_control_changes(job, add_mirrors(job, started, sources));

  RangeSet done;
  if (paths.resume_from) done = paths.resume_from->done;

  if (probe.size) {
    // The part file's blocks are this job's already and the free figure
    // counts them as used: beside the done ranges they hold whatever was
    // written after the last checkpoint (a kill, a crash, a full disk).
    const std::filesystem::path& dir = job.request.dir;
    const std::filesystem::path& part = paths.part;
    struct Space {
      std::optional<std::uint64_t> free;
      std::uint64_t allocated = 0;
    };
    const Space space = co_await base::run_blocking(
        [&dir, &part] { return Space{base::free_space(dir), base::allocated_bytes(part).value_or(0)}; });
    const std::uint64_t needed = space_needed(*probe.size, done.total(), space.allocated);
    if (space.free && *space.free < needed) co_return EngineError::no_space(needed, *space.free);
  }

  std::optional<PartFile> file;
  {
    const std::filesystem::path& part = paths.part;
    const std::optional<std::uint64_t> size = probe.size;
    const bool fresh = !job.journal.resumes();
    auto opened = co_await base::run_blocking([&part, size, fresh] { return open_part(part, size, fresh); });
    if (!opened) co_return EngineError::disk(opened.error());
    file.emplace(std::move(*opened));
  }
  DiskWriter disk = spawn_disk_writer(std::move(*file), done, nullptr, job.config.disk_stall_limit);

  Scheduler scheduler = scheduler_for(job.config, probe.size, done);
  if (plan.single_stream) scheduler.make_single_stream();
  plan.shared = std::make_shared<JobShared>(probe.size, job.config, job.options, std::move(sources), std::move(disk),
                                            std::move(scheduler), plan.single_stream, std::move(started.idle));
  plan.shared->part_path = paths.part;
  plan.shared->note_answer_wait(static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(started.answer_wait).count())));

  // One stream too: its journal never has anything done, but says whose the
  // part file is, so that a start after a kill or a close clears it and
  // keeps the name.
  if (!job.journal.resumes()) {
    auto written = co_await job.journal.write_first();
    if (!written) {
      co_await plan.shared->disk.close();
      plan.shared.reset();
      co_return EngineError::disk(written.error());
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::uint64_t space_needed(std::uint64_t size, std::uint64_t done, std::uint64_t allocated) {
  return size - std::min(std::max(done, allocated), size);
}

asio::awaitable<Result<JobPlan, EngineError>> plan_job(JobContext& job, StartedJob& started) {
  if (auto failed = co_await make_folder(job.request.dir)) co_return std::move(*failed);
  JobPlan plan{co_await pick_paths(job, started.probe), false, nullptr};
  job.journal.bind(plan.paths, started.probe.size, started.probe.etag, started.probe.last_modified);

  const ProbeInfo& probe = started.probe;
  plan.single_stream = !probe.accepts_ranges || !probe.size;
  // Bytes done before that the server cannot continue from are fetched
  // again: a resume that starts at byte 0 says so.
  if (plan.paths.refused_done > 0 && !probe.accepts_ranges) {
    job.notes.emplace_back(notes::kStartedOver);
  } else if (probe.size && !probe.accepts_ranges) {
    job.notes.emplace_back(notes::kSingleStream);
  }

  if (auto failed = co_await open_download(job, started, plan)) {
    // A part file this start made and never wrote a journal for would only
    // push the next start onto another name.
    if (plan.paths.created) {
      const JobPaths& paths = plan.paths;
      co_await base::run_blocking([&paths] { remove_job_files(paths); });
    }
    co_return std::move(*failed);
  }
  co_return std::move(plan);
}

}  // namespace kelp::engine
