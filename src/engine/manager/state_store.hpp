#pragma once
// The file operations around "downloads.json": reading it whole, writing it
// so that a crash at any moment leaves either the old or the new content, and
// setting aside a file that cannot be used. They block the calling thread.
//
// The state folder is private to the user (0700) and so are the file and its
// temporary (0600): the file holds links, and sealed secrets.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::engine {

inline constexpr std::string_view kStateFileName = "downloads.json";

// "downloads.json.tmp" and "downloads.json.unreadable" beside the state file.
std::filesystem::path temp_path_of(const std::filesystem::path& state_path);
std::filesystem::path unreadable_path_of(const std::filesystem::path& state_path);

// Creates the state folder (mode 0700; missing parents as the umask gives
// them). An existing folder of the user's that is open to group or others is
// made 0700. Fails, touching nothing, with "the state folder {} belongs to
// another user" for anyone else's folder, and with "the state folder {} is
// open to other users and cannot be made private: {}" for one of ours that
// others may write to and that cannot be narrowed.
Result<void, IoError> create_state_dir(const std::filesystem::path& dir);

// "kelp.lock" in the state folder.
inline constexpr std::string_view kLockFileName = "kelp.lock";

// An exclusive advisory lock (flock) on the state folder, through its lock
// file: every process that would write the state file from its own memory
// takes it first. Move-only; released with the object, or when the process
// ends. Empty on a file system that has no locks.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;  // closing it drops the lock
};

// Takes the lock without waiting. Anything but a regular file of the user's
// under the lock file's name (a symbolic link, a folder, a FIFO, another
// user's file) is replaced by a new lock file, never followed; a link's
// target is never touched and a folder that holds anything is moved aside
// as "kelp.lock.old". Fails with "the state folder {} is in use by another
// Kelp process" while another holder has it, or with the error of making the
// lock file.
Result<StateLock, IoError> lock_state_dir(const std::filesystem::path& dir);

struct StateMissing {};
// The whole content; StateMissing when there is no file; the read error when
// a file exists but cannot be read, is not a regular file (a FIFO, a socket,
// a device: never waited on) or belongs to another user.
using StateRead = std::variant<StateMissing, std::string, IoError>;
StateRead read_state_text(const std::filesystem::path& state_path);

// Writes `text` to a new temporary, flushes it to the disk, renames it over
// the state file and flushes the folder. The temporary is never a file that
// was there before (a download saved into the state folder under its name, a
// planted link): it is made unnamed and linked in under "downloads.json.tmp"
// or, when that name is in use, "downloads.json.tmp.1" and on. On failure the
// previous state file is untouched.
Result<void, IoError> write_state_text(const std::filesystem::path& state_path, std::string_view text);

// Removes the temporaries of saves that were cut off ("downloads.json.tmp",
// "downloads.json.tmp.1" and on, left by a kill between the link and the
// rename): only files a save of ours could have made, regular, private
// (0600), with one link, owned by this user and holding a state file's text.
// Anything else under those names is left alone. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& state_path);

// Moves the state file to "downloads.json.unreadable", replacing an older one.
Result<void, IoError> set_aside(const std::filesystem::path& state_path);

}  // namespace kelp::engine
