/*
 * Creates or inspects a name itself without following a symbolic link in its last component, so a
 * link counts as taken but has no length.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/download/paths.hpp"

namespace kelp::engine::detail {

int create_exclusive(const std::filesystem::path& path) {
  // O_EXCL also refuses a symbolic link of that name, dangling or not.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool name_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Every lstat failure reads as a free name, a folder that may not be searched included.
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kelp::engine::detail
