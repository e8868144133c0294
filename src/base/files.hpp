#pragma once
// Small file operations shared by the manager's save, the journal, the key
// file of the sealing and the finish of a download. None keeps state; they
// may run concurrently on different files. They block the calling thread.
//
// The `_at` forms take an open folder and a name in it, as openat does (the
// folder kCurrentDir: the name is a path as for the other forms): a folder
// checked once is then used without walking its path again, so a folder or
// link swapped in on the way later cannot steer them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::base {

// What the `_at` forms take for "no folder: the path as it stands" (AT_FDCWD).
inline constexpr int kCurrentDir = -100;

// A file descriptor with one owner, closed once: when the owner goes, is
// given another one, or closes it. Move-only. -1 is "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; errno is left as the call that made it set it.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor on; this one holds none afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held (a failure of that close is ignored) and holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close's own failure: on some file systems the
  // error of data that did not fit only shows here. Holds none afterwards,
  // failed or not (a close is never retried on Linux).
  Result<void, IoError> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and interrupted calls.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// Reads until `buffer` is full or the file ends, going on after short reads
// and interrupted calls: the number of bytes read, less than the buffer only
// at the end of the file.
Result<std::size_t, IoError> read_all(int fd, std::span<char> buffer);

// Reads to the end of the file: at most `limit` bytes, EFBIG past that.
Result<std::string, IoError> read_all(int fd, std::size_t limit = SIZE_MAX);

// Reads from `offset` of the file at `path` as read_all does: fewer bytes
// than the buffer holds only at the end of the file.
Result<std::size_t, IoError> read_at(const std::filesystem::path& path, std::uint64_t offset, std::span<char> buffer);

// Bytes free on the volume of `dir` and available to this user, or nothing when
// the system cannot tell (then callers skip their space check).
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);

// Bytes the file at `path` holds on its volume (its allocated blocks, which
// the free space no longer counts), not through a symbolic link; nothing when
// it cannot be read (no such file, say).
std::optional<std::uint64_t> allocated_bytes(const std::filesystem::path& path);

// What names one file on this system: its device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The file open on `fd`; nothing when the system cannot tell.
std::optional<FileId> file_id(int fd);
// The file that `path` names itself (a symbolic link is not followed);
// nothing when there is none or it cannot be read.
std::optional<FileId> file_id_at(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it. A rename the system refuses for a
// moment (EBUSY, ETXTBSY) is retried with waits of 2, 4, ... 64 ms, then 100 ms,
// for about 2 s in all; any other error returns at once. On failure both files
// are as they were.
Result<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise), so a
// finished download never overwrites a file that appeared meanwhile.
Result<void, IoError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void, IoError> rename_noreplace_at(int dir, const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename or creation inside `dir` survive a crash.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);
// The same for the folder open as `dir`.
Result<void, IoError> fsync_dir(int dir);

// Deletes the file; every failure is ignored.
void remove_file_quietly(const std::filesystem::path& path);

// Gives the regular file at `path` (not through a symbolic link) the mode a
// file created now would get: 0666 under the process's umask. For a file
// made private while it was being written that now becomes the user's own.
Result<void, IoError> give_new_file_mode(const std::filesystem::path& path);

// Writes `text` to `path` in place (created 0600, emptied, never through a
// symbolic link; a wider mode left by an older run is narrowed) and syncs it.
// Anything but a regular file under the name fails, a FIFO without waiting.
Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view text);

// Where a private file's new content is written before it takes its place.
enum class Temporary {
  // "<path>.tmp", emptied and written in place (never through a symbolic
  // link): for a name that belongs to the caller alone. A write that fails
  // removes it; it stays when it cannot take the file's place.
  Owned,
  // A new file that was never anyone else's: made unnamed (O_TMPFILE) and,
  // once written, linked in as "<path>.tmp" or, when that name is in use,
  // "<path>.tmp.1" and on; where the file system cannot make unnamed files,
  // created exclusively under the first free of those names. A file found
  // under such a name (a download saved there, a planted link) is never
  // opened, changed or removed. Ours is removed again on failure.
  FirstFree,
};

// What becomes of a file that is at `path` already.
enum class Existing {
  Replace,  // the new one is renamed over it
  Keep,     // it stays, and the write fails with EEXIST: the first writer wins
};

struct AtomicWrite {
  Temporary temporary = Temporary::FirstFree;
  Existing existing = Existing::Replace;
};

// Puts `bytes` at `path` as a private file (0600) so that a reader, or a
// restart after a crash, finds the old file or the new one and never a mix:
// written to a temporary, synced, renamed into place (for `Keep`, only where
// the name is free), and the folder synced so that the rename lasts too. On
// a failure before the rename the file at `path` is untouched.
Result<void, IoError> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    AtomicWrite how = {});
Result<void, IoError> write_private_file_atomically_at(int dir, const std::filesystem::path& path,
                                                       std::string_view bytes, AtomicWrite how = {});

// What read_regular_file takes besides a regular file's being one.
struct ReadRules {
  // Through a symbolic link at the name; otherwise a link fails (ELOOP).
  bool follow_links = false;
  // Only a file of this user's (the effective uid) is read: another's fails
  // with kNotOwnFile, whatever its mode lets us do.
  bool own_only = false;
};

inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kNotOwnFile = "the file belongs to another user";

// The whole content of the regular file at `path`, at most `limit` bytes
// (EFBIG past that); ENOENT when nothing is there. Never waits and never
// opens anything else: a FIFO, a socket, a device or a folder under the name
// fails with kNotRegularFile rather than waiting for a peer.
Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                               ReadRules rules = {});
Result<std::string, IoError> read_regular_file_at(int dir, const std::filesystem::path& path, std::size_t limit,
                                                  ReadRules rules = {});

// The whole content of a regular file of at most `limit` bytes, not read
// through a symbolic link; never waits for a writer of a FIFO.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// Takes group and other access off a regular file, not through a symbolic
// link. A file that is already private is left untouched.
Result<void, IoError> make_private(const std::filesystem::path& path);
Result<void, IoError> make_private_at(int dir, const std::filesystem::path& path);

namespace detail {
// The temporary of `Temporary::FirstFree`, written, synced and closed: its
// name. `unnamed` false goes straight to the exclusive creation, as on a file
// system without unnamed files.
Result<std::filesystem::path, IoError> first_free_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                            bool unnamed = true, int dir = kCurrentDir);

// replace_file with the rename and the sleep passed in, so that the retry
// schedule can be checked without waiting. `rename` returns 0 or an errno.
Result<void, IoError> replace_file_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::function<int(const char*, const char*)>& rename,
                                        const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

}  // namespace kelp::base
