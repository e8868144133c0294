#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/files.hpp"

namespace kelp::base {

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

namespace detail {

Result<void, IoError> replace_file_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::function<int(const char*, const char*)>& rename,
                                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  using std::chrono::milliseconds;
  milliseconds delay{2};
  milliseconds slept{0};
  for (;;) {
    const int err = rename(from.c_str(), to.c_str());
    if (err == 0) return {};
    const bool refused_for_now = err == EBUSY || err == ETXTBSY;
    if (!refused_for_now || slept >= milliseconds{2000}) return IoError::from_errno(err);
    sleep(delay);
    slept += delay;
    delay = std::min(delay * 2, milliseconds{100});
  }
}

}  // namespace detail

Result<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return detail::replace_file_with(
      from, to, [](const char* a, const char* b) { return ::rename(a, b) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Result<void, IoError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return IoError::from_errno(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name
  // just as atomically.
  if (::link(from.c_str(), to.c_str()) != 0) return IoError::last_os_error();
  ::unlink(from.c_str());
  return {};
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::last_os_error();
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return IoError::from_errno(err);
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

namespace {

// umask() can only be read by setting it, which would race with every other
// thread creating files; the kernel shows it in /proc since Linux 4.7.
mode_t current_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

}  // namespace

Result<void, IoError> give_new_file_mode(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return IoError::last_os_error();
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (::fchmod(fd, 0666 & ~current_umask()) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return IoError::from_errno(err);
  return {};
}

}  // namespace kelp::base
