// The part file on Linux: positioned writes, fdatasync (after
// sync_file_range over the bytes written since the last one), ftruncate (a
// hole for a pre-sized file, so it stays sparse on ext4, xfs, btrfs and
// tmpfs).

#include "engine/storage/disk_writer.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::engine {

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path, bool truncate) {
  // O_NOFOLLOW: a symbolic link planted under the part file's name must not
  // redirect our writes (or the truncation) to another file.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  return PartFile(base::UniqueFd(fd));
}

Result<void, IoError> PartFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return IoError::from_errno(EFBIG);
    }
    const ssize_t n = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::other("write zero");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void, IoError> PartFile::write_out(std::uint64_t offset, std::uint64_t length) {
  if (sync_error_) return *sync_error_;
  const auto most = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > most || length > most - offset) return {};
  int rc;
  do {
    rc = ::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  // Not for this file: the sync does it all.
  if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return {};
  // A write-back error may be reported once only: the sync after it must
  // not read as a success.
  sync_error_ = IoError::last_os_error();
  return *sync_error_;
}

Result<void, IoError> PartFile::sync() {
  if (sync_error_) return *sync_error_;
  int rc;
  do {
    rc = ::fdatasync(fd_.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    sync_error_ = IoError::last_os_error();
    return *sync_error_;
  }
  return {};
}

Result<std::uint64_t, IoError> PartFile::length() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return IoError::last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> PartFile::set_length(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return IoError::from_errno(EFBIG);
  int rc;
  do {
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::last_os_error();
  return {};
}

}  // namespace kelp::engine
