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
#include "engine/manager/state_file.hpp"
#include "engine/manager/state_store.hpp"

namespace kelp::engine {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::filesystem::path temp_path_of(const std::filesystem::path& state_path) { return with_suffix(state_path, ".tmp"); }

std::filesystem::path unreadable_path_of(const std::filesystem::path& state_path) {
  return with_suffix(state_path, ".unreadable");
}

namespace {

// Far above any list a person keeps; a bound on what a stray file can make us read.
constexpr std::size_t kMaxStateBytes = 256u << 20;

std::string shown(const std::filesystem::path& path) { return base::decode_utf8_lossy(path.native()); }

// Whoever may write in the state folder decides what the list downloads and
// where, and may read the pairing token: it must be the user's own and shut
// to everybody else. Our own folder left open (by hand, by an older program)
// is narrowed to 0700 through the folder itself. The folder is the one the
// path leads to, through a symbolic link too: that is where the state goes.
Result<void, IoError> make_private(const std::filesystem::path& dir) {
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(d.get(), &st) != 0) return IoError::last_os_error();
  if (st.st_uid != ::geteuid()) {
    return IoError::other(fmt::format("the state folder {} belongs to another user", shown(dir)));
  }
  if ((st.st_mode & 077) == 0 || ::fchmod(d.get(), 0700) == 0) return {};
  // Read access alone lets nobody steer the downloads: go on as before.
  if ((st.st_mode & 022) == 0) return {};
  return IoError::other(fmt::format("the state folder {} is open to other users and cannot be made private: {}",
                                    shown(dir), IoError::last_os_error().to_string()));
}

}  // namespace

Result<void, IoError> create_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return make_private(dir);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return IoError::from_errno(err);
  }
  // Made by us just now, or by whoever won the race to make it.
  return make_private(dir);
}

namespace {

// Tries at making and locking the lock file while its name keeps being
// taken by something else.
constexpr int kLockAttempts = 10;

bool is_own_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Clears the lock file's name of anything but a regular file of ours: a
// symbolic link goes (never its target), and so do a FIFO, socket or device
// and another user's file, which hold nothing of ours; a folder goes when it
// is empty and is otherwise moved aside, to the first free of
// "kelp.lock.old", "kelp.lock.old.1" and on. A missing name is fine.
Result<void, IoError> clear_lock_name(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Result<void, IoError>{} : IoError::last_os_error();
  if (is_own_regular(st)) return {};
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last_os_error();
    return {};
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return IoError::last_os_error();
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = path;
    aside += n == 0 ? std::string(".old") : ".old." + std::to_string(n);
    auto moved = base::rename_noreplace(path, aside);
    if (moved || moved.error().os_code() == ENOENT) return {};
    if (moved.error().os_code() != EEXIST) return moved.error();
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

Result<StateLock, IoError> lock_state_dir(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (auto cleared = clear_lock_name(path); !cleared) return cleared.error();
    // flock, not fcntl locks: those belong to the process and a second open
    // of the same folder in this process would not see the first.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
      // Something else took the name since it was cleared.
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;
      return IoError::last_os_error();
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return IoError::last_os_error();
    if (!is_own_regular(st)) continue;
    const int raw = fd.get();
    StateLock lock(std::move(fd));
    int rc;
    do {
      rc = ::flock(raw, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        return IoError::other(fmt::format("the state folder {} is in use by another Kelp process", shown(dir)));
      }
      // A file system without locks (some network ones): as before, unguarded.
      if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return StateLock();
      return IoError::from_errno(err);
    }
    // Another start may have cleared the name after this one made its file:
    // the lock holds only while the name leads to the file locked.
    struct stat named{};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) return lock;
  }
  return IoError::other(fmt::format("the lock file {} keeps being replaced", shown(path)));
}

StateRead read_state_text(const std::filesystem::path& state_path) {
  // Through a link of the user's own, as before; but only a file of theirs:
  // another user's list would download what that user chooses.
  auto text = base::read_regular_file(state_path, kMaxStateBytes, {.follow_links = true, .own_only = true});
  if (!text) {
    if (text.error().os_code() == ENOENT) return StateMissing{};
    return text.error();
  }
  return std::move(*text);
}

Result<void, IoError> write_state_text(const std::filesystem::path& state_path, std::string_view text) {
  // The temporary's name is the first free one: a file the user saved into
  // the state folder under it must survive the save.
  return base::write_private_file_atomically(state_path, text, {.temporary = base::Temporary::FirstFree});
}

namespace {

// "downloads.json.tmp" or "downloads.json.tmp.N".
bool is_temporary_name(std::string_view name, std::string_view temporary) {
  if (!name.starts_with(temporary)) return false;
  std::string_view rest = name.substr(temporary.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '.') return false;
  rest.remove_prefix(1);
  return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_our_temporary(const std::filesystem::path& path) {
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return false;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 07777) != 0600) {
    return false;
  }
  auto text = base::read_all(f.get(), kMaxStateBytes);
  return text && read_saved(*text).has_value();
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& state_path) {
  const std::string temporary = temp_path_of(state_path).filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(state_path.parent_path(), ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    if (is_temporary_name(entry.filename().string(), temporary) && is_our_temporary(entry)) {
      base::remove_file_quietly(entry);
    }
  }
}

Result<void, IoError> set_aside(const std::filesystem::path& state_path) {
  return base::replace_file(state_path, unreadable_path_of(state_path));
}

}  // namespace kelp::engine
