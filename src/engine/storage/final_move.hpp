#pragma once
// The last steps of a finished download that touch the file system: which
// checksum to expect, and the move of the part file to its final name.
//
// move_to_final blocks on the file system: the job runs it on the blocking
// pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "engine/storage/checksum.hpp"

namespace kelp::engine {

// The request's checksum when given, else the digest the server published
// (taken as SHA-256), else none.
std::optional<ChecksumSpec> expected_checksum(const std::optional<ChecksumSpec>& requested,
                                              const std::optional<std::string>& published_sha256);

// Moves `part` into `dir` under the first free name unique_name gives for
// `file_name`. The move itself refuses to replace: a file that takes the name
// between the choice and the move is left alone and the next free name is
// tried. Before the move the file gets the mode a new file would get under
// the umask. The folder is synced afterwards so the move survives a crash.
// Returns the final path.
Result<std::filesystem::path, IoError> move_to_final(const std::filesystem::path& part,
                                                     const std::filesystem::path& dir, std::string_view file_name);

}  // namespace kelp::engine
