#pragma once
// Small file operations shared by the manager's save, the journal and the
// finish of a download. None keeps state; they may run concurrently on
// different files. They block the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::base {

// Bytes free on the volume of `dir` and available to this user, or nothing when
// the system cannot tell (then callers skip their space check).
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing it. A rename the system refuses for a
// moment (EBUSY, ETXTBSY) is retried with waits of 2, 4, ... 64 ms, then 100 ms,
// for about 2 s in all; any other error returns at once. On failure both files
// are as they were.
Result<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise), so a
// finished download never overwrites a file that appeared meanwhile.
Result<void, IoError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename or creation inside `dir` survive a crash.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);

// Deletes the file; every failure is ignored.
void remove_file_quietly(const std::filesystem::path& path);

// Gives the regular file at `path` (not through a symbolic link) the mode a
// file created now would get: 0666 under the process's umask. For a file
// made private while it was being written that now becomes the user's own.
Result<void, IoError> give_new_file_mode(const std::filesystem::path& path);

// Writes `text` to `path` in place (created 0600, emptied, never through a
// symbolic link; a wider mode left by an older run is narrowed) and syncs it.
Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view text);

// The whole content of a regular file of at most `limit` bytes, not read
// through a symbolic link.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// Takes group and other access off a regular file, not through a symbolic
// link. A file that is already private is left untouched.
Result<void, IoError> make_private(const std::filesystem::path& path);

namespace detail {
// replace_file with the rename and the sleep passed in, so that the retry
// schedule can be checked without waiting. `rename` returns 0 or an errno.
Result<void, IoError> replace_file_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::function<int(const char*, const char*)>& rename,
                                        const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

}  // namespace kelp::base
