#include "engine/storage/part_paths.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::engine {

std::optional<std::string> part_identity(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_INO) == 0 || !S_ISREG(stx.stx_mode)) return std::nullopt;
  // An inode number alone comes back for the next file made after ours is
  // deleted; the birth time tells the two apart.
  if ((stx.stx_mask & STATX_BTIME) == 0) return fmt::format("{}", stx.stx_ino);
  return fmt::format("{}-{}.{:09}", stx.stx_ino, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

}  // namespace kelp::engine

namespace kelp::engine::detail {

namespace {

// flock, not fcntl locks: an fcntl lock of this process would be dropped by
// any close of the same file here (the disk writer's, say).
int try_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int create_locked(const std::filesystem::path& path, PartLock& lock) {
  // O_EXCL also refuses a symbolic link of that name, dangling or not.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  PartLock held{base::UniqueFd(fd)};
  const int err = try_flock(fd);
  // Between our creation and our lock, another process may have taken the
  // empty file over as a leftover: it is that process's now.
  if (err == EWOULDBLOCK) return EEXIST;
  if (err == 0) lock = std::move(held);
  return 0;
}

int lock_existing(const std::filesystem::path& path, PartLock& lock) {
  // O_NONBLOCK: opening a FIFO planted under the name must not hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  PartLock held{base::UniqueFd(fd)};
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return errno;
  if (!S_ISREG(opened.st_mode)) return EINVAL;
  if (const int err = try_flock(fd); err != 0) return err;
  // The holder before us may have renamed or removed the file and let go.
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return EWOULDBLOCK;
  lock = std::move(held);
  return 0;
}

std::optional<std::string> identity_of(const PartLock& lock, const std::filesystem::path& path) {
  if (lock.holds()) return part_identity(lock.handle());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return part_identity(fd.get());
}

bool holds_no_data(const PartLock& lock, std::optional<std::uint64_t> size) {
  struct stat st{};
  if (!lock.holds() || ::fstat(lock.handle(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  if (!size || static_cast<std::uint64_t>(st.st_size) != *size) return false;
  // A part file sized before its first journal is one hole. ENXIO: no data
  // from offset 0 on; a file system without holes reports all of it as data.
  return ::lseek(lock.handle(), 0, SEEK_DATA) < 0 && errno == ENXIO;
}

bool done_covers_hole(const std::filesystem::path& path, const RangeSet& done) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  for (const auto& r : done) {
    if (r.end > length) return true;
    // The first hole at or after the range's start; without hole reporting
    // that is the end of the file.
    const off_t hole = ::lseek(fd.get(), static_cast<off_t>(r.start), SEEK_HOLE);
    // ENXIO: the file ended before the start after all. Any other failure:
    // the file system cannot tell.
    if (hole < 0) return errno == ENXIO;
    if (static_cast<std::uint64_t>(hole) < r.end) return true;
  }
  return false;
}

bool name_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kelp::engine::detail
