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

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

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

Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view text) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return IoError::last_os_error();
  // A file left by an older run may have been created with a wider mode.
  if (::fchmod(f.fd, 0600) != 0) return IoError::last_os_error();
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::other("write zero");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return IoError::last_os_error();
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return IoError::last_os_error();
  return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO under a journal's name must not hold the reader until
  // a writer comes; it is no regular file and is refused below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void, IoError> make_private(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return IoError::last_os_error();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::other("not a regular file");
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(f.fd, st.st_mode & 0700) != 0) return IoError::last_os_error();
  return {};
}

}  // namespace kelp::base
