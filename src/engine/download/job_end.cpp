#include "engine/download/job_end.hpp"

#include <exception>

#include <openssl/crypto.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/blocking.hpp"
#include "base/files.hpp"
#include "engine/storage/checksum.hpp"
#include "engine/storage/final_move.hpp"

namespace kelp::engine {

namespace {

// The removals at the end of a job never make it fail.
boost::asio::awaitable<void> remove_files(const JobPaths& paths) {
  co_await base::run_blocking([&paths] { remove_job_files(paths); });
}

}  // namespace

boost::asio::awaitable<Result<std::string, EngineError>> file_digest(const std::filesystem::path& path,
                                                                     ChecksumAlgo algo) {
  std::optional<Result<std::string, IoError>> digest;
  try {
    digest = co_await base::run_blocking([&path, algo] {
      auto hex = verify_file(path, algo);
      // Blocking-pool threads outlive OpenSSL's clean-up at exit, which then
      // no longer frees their per-thread state; free it while it still can.
      OPENSSL_thread_stop();
      return hex;
    });
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the job itself is being cancelled
    co_return EngineError::disk(IoError::other(e.what()));
  } catch (const std::exception& e) {
    co_return EngineError::disk(IoError::other(e.what()));
  }
  if (!*digest) co_return EngineError::disk(digest->error());
  co_return std::move(**digest);
}

boost::asio::awaitable<Result<job_outcomes::Completed, EngineError>> finish_download(
    JobEnd end, std::optional<ChecksumSpec> expected, std::function<void()> verifying) {
  auto flushed = co_await end.disk.flush();
  if (!flushed) co_return EngineError::disk(flushed.error());
  co_await end.disk.close();
  Journal finished = end.journal.finished(std::move(*flushed), end.size);
  // The part file's name may name another program's file now (one renamed
  // over it): that file is neither verified, removed nor moved into place.
  const std::optional<base::FileId> held = end.disk.file_id();
  {
    const std::filesystem::path& part = end.paths.part;
    auto same = co_await base::run_blocking([&part, &held] { return check_part_file(part, held); });
    if (!same) co_return EngineError::disk(same.error());
  }

  if (expected) {
    if (verifying) verifying();
    auto digest = co_await file_digest(end.paths.part, expected->algo);
    if (!digest) co_return digest.error();
    if (*digest != expected->hex) {
      co_await remove_files(end.paths);
      co_return EngineError::checksum_mismatch(expected->hex, *digest);
    }
  }

  // The journal names the final file before each try of the move and stays
  // after it, until the completion is recorded (the job runner removes it):
  // a process ended between the move and that record finds its own file at
  // the next start (find_finished) instead of fetching it again under a
  // numbered name. A journal that cannot be written (a full disk) fails the
  // download before the move: the part file and its last journal stay, and
  // the next start resumes into them.
  const JobPaths& paths = end.paths;
  const std::filesystem::path& dir = end.dir;
  const JobJournal& journal = end.journal;
  const bool marked = end.size.has_value();
  auto moved = co_await base::run_blocking([&paths, &dir, &journal, &finished, &held,
                                            marked]() -> Result<std::filesystem::path, IoError> {
    // Again just before the move: the name may have been taken meanwhile.
    if (auto same = check_part_file(paths.part, held); !same) return same.error();
    auto target =
        move_to_final(paths.part, dir, paths.file_name, [&](const std::filesystem::path& to) -> Result<void, IoError> {
          if (!marked) return {};
          return journal.name_final(finished, to);
        });
    if (target && !marked) journal.remove_after_move();
    return target;
  });
  if (!moved) co_return EngineError::disk(moved.error());
  co_return job_outcomes::Completed{*moved, end.size.value_or(0),
                                    marked ? std::optional(journal.path()) : std::nullopt};
}

boost::asio::awaitable<void> stop_keeping_progress(JobEnd end) {
  if (!end.single_stream) {
    auto written = co_await end.disk.flush();
    if (written) (void)co_await end.journal.checkpoint(std::move(*written));
    co_await end.disk.close();
    co_return;
  }
  co_await end.disk.close();
  // One stream cannot resume.
  co_await remove_files(end.paths);
}

boost::asio::awaitable<void> stop_for_removal(JobEnd end) {
  co_await end.disk.close();
  co_await remove_files(end.paths);
}

}  // namespace kelp::engine
