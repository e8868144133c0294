#pragma once
// How a job ends once every range task has been aborted and has ended: the
// finish of a complete download (last flush, checksum, final name), and the stops for a pause, a failure and a removal.
//
// Each runs in the job's task after the range tasks are gone, so the disk
// writer is closed only after every task has let go of it. The file-system
// steps (journal writes, checksum, the move, removals) run on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/download/job_contract.hpp"
#include "engine/download/job_journal.hpp"
#include "engine/storage/checksum_spec.hpp"
#include "engine/storage/disk_writer.hpp"
#include "engine/storage/part_paths.hpp"

namespace kelp::engine {

// What the end of a job needs to know of it. Borrowed from the job for the
// awaited call.
struct JobEnd {
  DiskWriter& disk;
  const JobPaths& paths;
  const std::filesystem::path& dir;
  const JobJournal& journal;          // bound to `paths`
  std::optional<std::uint64_t> size;  // the probe's size, else the learned one
  bool single_stream = false;
};

// The hex digest of the file at `path`, read on the blocking pool; a file
// that cannot be read is a disk error.
boost::asio::awaitable<Result<std::string, EngineError>> file_digest(const std::filesystem::path& path,
                                                                     ChecksumAlgo algo);

// The finish of a complete download. `expected` is the checksum to verify
// (see expected_checksum); `verifying` is called once before verification
// starts, to publish the report. The size in the outcome is `end.size` (0
// when unknown). With a known size the journal is left in place naming the
// final file, and the outcome names it for removal once recorded.
boost::asio::awaitable<Result<job_outcomes::Completed, EngineError>> finish_download(
    JobEnd end, std::optional<ChecksumSpec> expected, std::function<void()> verifying);

// A pause or a failure, the writes still queued dropped by then
// (DiskWriter::drop_queued_writes): a multi-stream download flushes and
// writes its journal with what reached the disk (failures ignored), so the
// next start resumes and fetches the dropped bytes again; one stream cannot
// resume and deletes its part file. The writer is closed either way.
boost::asio::awaitable<void> stop_keeping_progress(JobEnd end);

// A removal: the writer is closed, then the journal and the part file are
// deleted (failures ignored).
boost::asio::awaitable<void> stop_for_removal(JobEnd end);

}  // namespace kelp::engine
