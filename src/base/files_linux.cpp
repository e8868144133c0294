#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/files.hpp"

namespace kelp::base {

static_assert(kCurrentDir == AT_FDCWD);

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void, IoError> UniqueFd::close() {
  // Linux frees the descriptor even when close fails or is interrupted: a
  // second close could hit a descriptor another thread has opened meanwhile.
  if (::close(release()) != 0) return IoError::last_os_error();
  return {};
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::other("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t, IoError> read_all(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::string, IoError> read_all(int fd, std::size_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  for (;;) {
    const std::size_t have = out.size();
    // One byte past the limit is asked for, to tell a file of exactly
    // `limit` bytes from a longer one.
    const std::size_t want = limit - have < kChunk ? limit - have + 1 : kChunk;
    out.resize(have + want);
    auto n = read_all(fd, std::span<char>(out.data() + have, want));
    if (!n) return n.error();
    out.resize(have + *n);
    if (out.size() > limit) return IoError::from_errno(EFBIG);
    if (*n < want) return out;
  }
}

Result<std::size_t, IoError> read_at(const std::filesystem::path& path, std::uint64_t offset, std::span<char> buffer) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return IoError::last_os_error();
  if (::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return IoError::last_os_error();
  return read_all(f.get(), buffer);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::uint64_t> allocated_bytes(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // st_blocks counts 512-byte units whatever the file system's block size.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::optional<FileId> file_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id_at(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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

namespace {

Result<void, IoError> replace_file_at(int dir, const std::filesystem::path& from, const std::filesystem::path& to) {
  return detail::replace_file_with(
      from, to, [dir](const char* a, const char* b) { return ::renameat(dir, a, dir, b) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace

Result<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return replace_file_at(AT_FDCWD, from, to);
}

Result<void, IoError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from, to);
}

Result<void, IoError> rename_noreplace_at(int dir, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return IoError::from_errno(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name
  // just as atomically.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return IoError::last_os_error();
  ::unlinkat(dir, from.c_str(), 0);
  return {};
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return IoError::last_os_error();
  return fsync_dir(d.get());
}

Result<void, IoError> fsync_dir(int dir) {
  if (::fsync(dir) != 0) return IoError::last_os_error();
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
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::from_errno(EINVAL);
  if (::fchmod(f.get(), 0666 & ~current_umask()) != 0) return IoError::last_os_error();
  return {};
}

namespace {

Result<void, IoError> write_private_file_at(int dir, const std::filesystem::path& path, std::string_view text) {
  // O_NONBLOCK: a FIFO under the name must not hold the writer until a
  // reader comes (ENXIO without one); with one it is refused below.
  UniqueFd f(::openat(dir, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!f) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::other(std::string(kNotRegularFile));
  // A file left by an older run may have been created with a wider mode.
  if (::fchmod(f.get(), 0600) != 0) return IoError::last_os_error();
  if (auto r = write_all(f.get(), text); !r) return r;
  if (::fsync(f.get()) != 0) return IoError::last_os_error();
  return f.close();
}

}  // namespace

Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view text) {
  return write_private_file_at(AT_FDCWD, path, text);
}

namespace {

// Names tried for a fresh temporary before a write gives up.
constexpr int kTemporaryNames = 100;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

std::filesystem::path temporary_name(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  p += ".tmp";
  if (n > 0) p += "." + std::to_string(n);
  return p;
}

Result<void, IoError> write_and_sync(int fd, std::string_view bytes) {
  if (auto r = write_all(fd, bytes); !r) return r;
  if (::fsync(fd) != 0) return IoError::last_os_error();
  return {};
}

// The temporary as an unnamed file, written and synced, then linked in under
// the first free name: a crash before the link leaves nothing behind. Empty
// when the file system or /proc cannot do it.
std::optional<Result<std::filesystem::path, IoError>> unnamed_temporary(int dir, const std::filesystem::path& path,
                                                                        std::string_view bytes) {
  UniqueFd f(::openat(dir, folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!f) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return IoError::last_os_error();
  }
  if (auto r = write_and_sync(f.get(), bytes); !r) return r.error();
  const std::string self = "/proc/self/fd/" + std::to_string(f.get());
  for (int n = 0; n < kTemporaryNames; ++n) {
    std::filesystem::path name = temporary_name(path, n);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (auto r = f.close(); !r) {
        ::unlinkat(dir, name.c_str(), 0);
        return r.error();
      }
      return name;
    }
    if (errno == ENOENT || errno == EPERM || errno == EXDEV) return std::nullopt;  // no /proc, or no linking
    if (errno != EEXIST) return IoError::last_os_error();
  }
  return IoError::from_errno(EEXIST);
}

// The temporary created exclusively under the first free name.
Result<std::filesystem::path, IoError> named_temporary(int dir, const std::filesystem::path& path,
                                                       std::string_view bytes) {
  for (int n = 0; n < kTemporaryNames; ++n) {
    std::filesystem::path name = temporary_name(path, n);
    UniqueFd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) {
      if (errno == EEXIST) continue;
      return IoError::last_os_error();
    }
    auto written = write_and_sync(f.get(), bytes);
    if (written) written = f.close();
    if (!written) {
      ::unlinkat(dir, name.c_str(), 0);  // ours: made just now
      return written.error();
    }
    return name;
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

namespace detail {

Result<std::filesystem::path, IoError> first_free_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                            bool unnamed, int dir) {
  auto made = unnamed ? unnamed_temporary(dir, path, bytes) : std::nullopt;
  return made ? std::move(*made) : named_temporary(dir, path, bytes);
}

}  // namespace detail

Result<void, IoError> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    AtomicWrite how) {
  return write_private_file_atomically_at(AT_FDCWD, path, bytes, how);
}

Result<void, IoError> write_private_file_atomically_at(int dir, const std::filesystem::path& path,
                                                       std::string_view bytes, AtomicWrite how) {
  std::filesystem::path tmp;
  if (how.temporary == Temporary::Owned) {
    tmp = temporary_name(path, 0);
    if (auto r = write_private_file_at(dir, tmp, bytes); !r) {
      // Part written (a full disk, say), it would stay for good where no file
      // of the name comes after it. The name is the caller's alone; what is no
      // regular file there was never written by us.
      struct stat st{};
      if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        ::unlinkat(dir, tmp.c_str(), 0);
      }
      return r;
    }
  } else {
    auto made = detail::first_free_temporary(path, bytes, true, dir);
    if (!made) return made.error();
    tmp = std::move(*made);
  }
  auto placed =
      how.existing == Existing::Replace ? replace_file_at(dir, tmp, path) : rename_noreplace_at(dir, tmp, path);
  if (!placed) {
    if (how.temporary == Temporary::FirstFree) ::unlinkat(dir, tmp.c_str(), 0);
    return placed;
  }
  // Without this the rename may not survive a crash of the machine, and the
  // file on disk would still be the one before.
  UniqueFd folder(::openat(dir, folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return IoError::last_os_error();
  return fsync_dir(folder.get());
}

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit, ReadRules rules) {
  return read_regular_file_at(AT_FDCWD, path, limit, rules);
}

Result<std::string, IoError> read_regular_file_at(int dir, const std::filesystem::path& path, std::size_t limit,
                                                  ReadRules rules) {
  // Looked at before it is opened: opening a device may act on it.
  struct stat named{};
  if (::fstatat(dir, path.c_str(), &named, rules.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return IoError::last_os_error();
  }
  if (S_ISLNK(named.st_mode)) return IoError::from_errno(ELOOP);
  if (!S_ISREG(named.st_mode)) return IoError::other(std::string(kNotRegularFile));
  // O_NONBLOCK: what replaced the file meanwhile must not hold the reader
  // either; it is refused below.
  UniqueFd f(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rules.follow_links ? 0 : O_NOFOLLOW)));
  if (!f) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::other(std::string(kNotRegularFile));
  if (rules.own_only && st.st_uid != ::geteuid()) return IoError::other(std::string(kNotOwnFile));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return IoError::from_errno(EFBIG);
  return read_all(f.get(), limit);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = read_regular_file(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void, IoError> make_private(const std::filesystem::path& path) { return make_private_at(AT_FDCWD, path); }

Result<void, IoError> make_private_at(int dir, const std::filesystem::path& path) {
  UniqueFd f(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::other(std::string(kNotRegularFile));
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(f.get(), st.st_mode & 0700) != 0) return IoError::last_os_error();
  return {};
}

}  // namespace kelp::base
