#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "engine/manager/state_store.hpp"

namespace kelp::engine {

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the close's own failure (data of a full disk on
  // some file systems only shows here).
  bool close_checked() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0;
  }
};

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::filesystem::path temp_path_of(const std::filesystem::path& state_path) {
  return with_suffix(state_path, ".tmp");
}

std::filesystem::path unreadable_path_of(const std::filesystem::path& state_path) {
  return with_suffix(state_path, ".unreadable");
}

Result<void, IoError> create_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return IoError::from_errno(err);
  }
  return {};
}

StateRead read_state_text(const std::filesystem::path& state_path) {
  Fd f(::open(state_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return StateMissing{};
    return IoError::last_os_error();
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<void, IoError> write_state_text(const std::filesystem::path& state_path, std::string_view text) {
  const std::filesystem::path tmp = temp_path_of(state_path);
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return IoError::last_os_error();
    // A temporary left by an older version may have a wider mode.
    if (::fchmod(f.fd, 0600) != 0) return IoError::last_os_error();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(f.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::last_os_error();
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return IoError::last_os_error();
    if (!f.close_checked()) return IoError::last_os_error();
  }
  if (auto r = base::replace_file(tmp, state_path); !r) return r;
  // Without this the rename itself may not survive a crash of the machine.
  return base::fsync_dir(state_path.parent_path().empty() ? std::filesystem::path(".")
                                                           : state_path.parent_path());
}

Result<void, IoError> set_aside(const std::filesystem::path& state_path) {
  return base::replace_file(state_path, unreadable_path_of(state_path));
}

}  // namespace kelp::engine
