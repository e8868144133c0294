#pragma once
// The last steps of a finished download that touch the file system: which
// checksum to expect, and the move of the part file to its final name.
//
// move_to_final blocks on the file system: the job runs it on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "engine/storage/checksum_spec.hpp"

namespace kelp::engine {

// The request's checksum when given, else the digest the server published
// (taken as SHA-256), else none.
std::optional<ChecksumSpec> expected_checksum(const std::optional<ChecksumSpec>& requested,
                                              const std::optional<std::string>& published_sha256);

// Whether `part` still names the file the download wrote into (`held`, the
// device and inode it was opened as): another program may have renamed a
// file of its own over the name meanwhile, and that file is not the
// download. An error naming the part file when it does not (or names
// nothing); no check when `held` is unknown. Blocks on the file system.
Result<void, IoError> check_part_file(const std::filesystem::path& part, const std::optional<base::FileId>& held);

// Moves `part` into `dir` under the first free name unique_name gives for
// `file_name`. The move itself refuses to replace: a file that takes the name
// between the choice and the move is left alone and the next free name is
// tried. Before the move the file gets the mode a new file would get under
// the umask, and `before_move` (when given) is told each name just before it
// is tried; its failure ends the move there, with nothing moved. The folder
// is synced afterwards so the move survives a crash. Returns the final path.
Result<std::filesystem::path, IoError> move_to_final(
    const std::filesystem::path& part, const std::filesystem::path& dir, std::string_view file_name,
    const std::function<Result<void, IoError>(const std::filesystem::path&)>& before_move = {});

// A download that an earlier run finished and moved into place, but whose
// completion was never recorded (the process ended in between).
struct FinishedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::path journal;  // to remove once the completion is recorded
};

// Looks in `dir` for a journal of `owner` (Journal::owner) whose first link
// is exactly `link`, that names its final file (Journal::final_name) and has
// everything done, whose part file is gone and whose final file is there, a
// regular file of the journal's size that is the journal's own (judge_part):
// that file. A journal without an owner is nobody's to take, and so is every
// journal for a start without one: the same link may be another item's
// download. Blocks on the file system.
std::optional<FinishedFile> find_finished(const std::filesystem::path& dir, std::string_view link,
                                          const std::optional<std::string>& owner);

// A download recorded as finished: its first link, its file and its item's
// key in journals.
struct RecordedFile {
  std::string link;
  std::filesystem::path path;
  std::optional<std::string> owner;
};

// Removes the journals in `dir` that mark one of `recorded` as finished (same
// first link, same file, and no owner or its owner): the record is saved, so
// they only wait to be removed, which a process that ended just after the
// save left undone. Blocks on the file system.
void remove_recorded_journals(const std::filesystem::path& dir, const std::vector<RecordedFile>& recorded);

}  // namespace kelp::engine
