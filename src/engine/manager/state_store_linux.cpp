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

// Our own folder open to group or others: the state file holds links and
// sealed secrets, and the sealing refuses a folder that others can enter.
// Not through a symbolic link, and never someone else's folder.
void make_private(const std::filesystem::path& dir) {
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return;
  struct stat st{};
  if (::fstat(d.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  (void)::fchmod(d.get(), 0700);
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

Result<StateLock, IoError> lock_state_dir(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  // flock, not fcntl locks: those belong to the process and a second open of
  // the same folder in this process would not see the first.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return IoError::last_os_error();
  const int raw = fd.get();
  StateLock lock(std::move(fd));
  int rc;
  do {
    rc = ::flock(raw, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  const int err = errno;
  if (err == EWOULDBLOCK) {
    return IoError::other(
        fmt::format("the state folder {} is in use by another Kelp process", base::decode_utf8_lossy(dir.native())));
  }
  // A file system without locks (some network ones): as before, unguarded.
  if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return StateLock();
  return IoError::from_errno(err);
}

StateRead read_state_text(const std::filesystem::path& state_path) {
  base::UniqueFd f(::open(state_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return StateMissing{};
    return IoError::last_os_error();
  }
  auto text = base::read_all(f.get());
  if (!text) return text.error();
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

// Far above any list a person keeps; a bound on what a stray file can make us read.
constexpr std::size_t kMaxStateBytes = 256u << 20;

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
