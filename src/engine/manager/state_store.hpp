#pragma once
// The file operations around "downloads.json": reading it whole, writing it
// so that a crash at any moment leaves either the old or the new content, and
// setting aside a file that cannot be used. They block the calling thread.
//
// The state folder is private to the user (0700) and so are the file and its
// temporary (0600): the file holds links, and sealed secrets.

#include <filesystem>
#include <memory>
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

// The state folder, resolved and opened once: every state file is then
// reached through this descriptor, never through the folder's path again, and
// never through a symbolic link at its own name. Whoever can change a folder
// or link on the way to it could swap in a folder of their choosing (one with
// their list in it, or one of ours to fill with the token), so such a path is
// refused; a folder swapped on the way later changes nothing. Move-only.
class StateDir {
 public:
  StateDir(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // The path as given; for messages and for the names of state files in them.
  const std::filesystem::path& path() const { return path_; }
  // The folder, open for reading (O_DIRECTORY).
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

// Resolves `dir` step by step from the root (a relative path from the working
// folder), making missing folders on the way (missing parents readable as
// the umask allows but writable by the user alone, the state folder itself
// 0700; one made that is open all the same is removed again), and opens it.
// Every folder and link on the way must belong to the user or to root, and
// no folder may be writable by anyone else as the kernel decides it: mode
// bits, access list entries under their mask, and every account of a group
// that may write (a group counts as the user's alone when it is the user's
// own private group and no other account has it, as its primary group or as
// a member); a root-owned sticky folder such as /tmp is the one exception,
// its entries being safe from other users. Fails, touching nothing, with
// "the state folder {} is reached through {}, which another user can change"
// otherwise, or "..., and who else may change that cannot be told: {}" where
// an access list cannot be read or the file system's own program decides
// every access (FUSE without default_permissions, open to other users). The folder itself must be the user's ("the
// state folder {} belongs to another user"); one that others may write to is
// made 0700 through its descriptor, unless it was reached through a symbolic
// link (the mode of what a link leads to is never changed), and judged again
// by the mode it then has; it is refused when it cannot be made private:
// "the state folder {} is open to other users and cannot be made private:
// {}". Read access alone is left as it is.
Result<std::shared_ptr<const StateDir>, IoError> open_state_dir(const std::filesystem::path& dir);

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
Result<StateLock, IoError> lock_state_dir(const StateDir& dir);

struct StateMissing {};
// The whole content; StateMissing when there is no file; the read error when
// a file exists but cannot be read, is not a regular file (a symbolic link,
// a FIFO, a socket, a device: never followed or waited on) or belongs to
// another user.
using StateRead = std::variant<StateMissing, std::string, IoError>;
StateRead read_state_text(const StateDir& dir);

// A small state file beside the list ("bridge-token", "bridge-autostart"),
// read with the list's rules: a regular file of the user's, never through a
// link. ENOENT when there is none.
Result<std::string, IoError> read_state_file(const StateDir& dir, std::string_view name, std::size_t limit);

// Puts `bytes` in place as the state file `name` (private; temporary, sync,
// rename, folder sync), never writing into what was under the name.
Result<void, IoError> write_state_file(const StateDir& dir, std::string_view name, std::string_view bytes);

// Writes `text` to a new temporary, flushes it to the disk, renames it over
// the state file and flushes the folder. The temporary is never a file that
// was there before (a download saved into the state folder under its name, a
// planted link): it is made unnamed and linked in under "downloads.json.tmp"
// or, when that name is in use, "downloads.json.tmp.1" and on. On failure the
// previous state file is untouched.
Result<void, IoError> write_state_text(const StateDir& dir, std::string_view text);

// Removes the temporaries of saves that were cut off ("downloads.json.tmp",
// "downloads.json.tmp.1" and on, left by a kill between the link and the
// rename): only files a save of ours could have made, regular, private
// (0600), with one link, owned by this user and holding a state file's text.
// Anything else under those names is left alone. Failures are ignored.
void remove_stale_temporaries(const StateDir& dir);

// Moves the state file to the first free of "downloads.json.unreadable",
// "downloads.json.unreadable.1" and on: an earlier one is the only copy of an
// older list and is never replaced. The path of the file made.
Result<std::filesystem::path, IoError> set_aside(const StateDir& dir);

}  // namespace kelp::engine
