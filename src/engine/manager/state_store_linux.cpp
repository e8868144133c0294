#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text/utf8.hpp"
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

namespace {

// Our own folder open to group or others: the state file holds links and
// sealed secrets, and the sealing refuses a folder that others can enter.
// Not through a symbolic link, and never someone else's folder.
void make_private(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return;
  struct stat st {};
  if (::fstat(d.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  (void)::fchmod(d.fd, 0700);
}

}  // namespace

Result<void, IoError> create_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    make_private(dir);
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return IoError::from_errno(err);
    make_private(dir);
  }
  return {};
}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

Result<StateLock, IoError> lock_state_dir(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  // flock, not fcntl locks: those belong to the process and a second open of
  // the same folder in this process would not see the first.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return IoError::last_os_error();
  StateLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  const int err = errno;
  if (err == EWOULDBLOCK) {
    return IoError::other(fmt::format("the state folder {} is in use by another Kelp process",
                                      base::decode_utf8_lossy(dir.native())));
  }
  // A file system without locks (some network ones): as before, unguarded.
  if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return StateLock();
  return IoError::from_errno(err);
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

namespace {

// Names tried for the temporary before a save gives up.
constexpr int kTempNames = 100;

std::filesystem::path temp_candidate(const std::filesystem::path& state_path, int n) {
  std::filesystem::path p = temp_path_of(state_path);
  if (n > 0) p += "." + std::to_string(n);
  return p;
}

Result<void, IoError> write_and_sync(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::other("write zero");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return IoError::last_os_error();
  return {};
}

// The temporary as an unnamed file (O_TMPFILE), written and synced, then
// linked in under the first free name: a crash before the link leaves
// nothing behind. Empty when the file system or /proc cannot do it.
std::optional<Result<std::filesystem::path, IoError>> unnamed_temp(const std::filesystem::path& state_path,
                                                                   std::string_view text) {
  const std::filesystem::path dir =
      state_path.parent_path().empty() ? std::filesystem::path(".") : state_path.parent_path();
  Fd f(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (f.fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return IoError::last_os_error();
  }
  if (auto r = write_and_sync(f.fd, text); !r) return r.error();
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  for (int n = 0; n < kTempNames; ++n) {
    std::filesystem::path name = temp_candidate(state_path, n);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (!f.close_checked()) {
        const int err = errno;
        ::unlink(name.c_str());
        return IoError::from_errno(err);
      }
      return name;
    }
    if (errno == ENOENT || errno == EPERM || errno == EXDEV) return std::nullopt;  // no /proc, or no linking
    if (errno != EEXIST) return IoError::last_os_error();
  }
  return IoError::from_errno(EEXIST);
}

// The temporary created exclusively under the first free name.
Result<std::filesystem::path, IoError> named_temp(const std::filesystem::path& state_path, std::string_view text) {
  for (int n = 0; n < kTempNames; ++n) {
    std::filesystem::path name = temp_candidate(state_path, n);
    Fd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) {
      if (errno == EEXIST) continue;
      return IoError::last_os_error();
    }
    auto written = write_and_sync(f.fd, text);
    if (written && !f.close_checked()) written = IoError::last_os_error();
    if (!written) {
      ::unlink(name.c_str());  // ours: made just now
      return written.error();
    }
    return name;
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

Result<void, IoError> write_state_text(const std::filesystem::path& state_path, std::string_view text) {
  auto unnamed = unnamed_temp(state_path, text);
  auto tmp = unnamed ? std::move(*unnamed) : named_temp(state_path, text);
  if (!tmp) return tmp.error();
  if (auto r = base::replace_file(*tmp, state_path); !r) {
    ::unlink(tmp->c_str());
    return r;
  }
  // Without this the rename itself may not survive a crash of the machine.
  return base::fsync_dir(state_path.parent_path().empty() ? std::filesystem::path(".")
                                                           : state_path.parent_path());
}

Result<void, IoError> set_aside(const std::filesystem::path& state_path) {
  return base::replace_file(state_path, unreadable_path_of(state_path));
}

}  // namespace kelp::engine
