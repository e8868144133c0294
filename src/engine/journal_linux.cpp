#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/journal.hpp"

namespace kelp::engine::detail {

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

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

}  // namespace kelp::engine::detail
