#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// Names a set-aside tries before it gives up.
constexpr int kMaxSetAside = 1000;

std::string shown(const std::filesystem::path& path) { return base::decode_utf8_lossy(path.native()); }

// Folder levels walked, and links followed on the way, before a path counts
// as a loop (the system's own limit on links is 40).
constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxDepth = 4096;

// getpwent and getgrent walk one list for the whole process.
std::mutex g_accounts_mu;

// Whether group write access to `gid` gives nobody but the user anything: the
// user's own private group (named as the user, the user's primary group) that
// no other account has, as its primary group or as a member. Every account
// the system lists is looked at; where the list cannot be read to its end,
// the group is not private.
bool is_private_group(gid_t gid) {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(65536);
  struct passwd pw{};
  struct passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr || pw.pw_gid != gid) return false;
  const std::string user = pw.pw_name;
  struct group gr{};
  struct group* grp = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr || user != gr.gr_name) {
    return false;
  }
  std::lock_guard lock(g_accounts_mu);
  bool alone = true;
  ::setpwent();
  for (;;) {
    const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &pwp);
    if (rc == ENOENT) break;
    if (rc != 0 || pwp == nullptr) {
      alone = false;
      break;
    }
    // Root may write anywhere already.
    if (pw.pw_gid == gid && pw.pw_uid != uid && pw.pw_uid != 0) alone = false;
  }
  ::endpwent();
  ::setgrent();
  while (alone) {
    const int rc = ::getgrent_r(&gr, buf.data(), buf.size(), &grp);
    if (rc == ENOENT) break;
    if (rc != 0 || grp == nullptr) {
      alone = false;
      break;
    }
    if (gr.gr_gid != gid) continue;
    for (char** m = gr.gr_mem; *m != nullptr; ++m) {
      if (user != *m) alone = false;
    }
  }
  ::endgrent();
  return alone;
}

bool trusted_owner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// The access list of the file open on `fd` (O_PATH will do) as the kernel
// keeps it; none when the file has only its mode.
Result<std::optional<std::string>, IoError> access_list(int fd) {
  static constexpr const char* kName = "system.posix_acl_access";
  // An O_PATH descriptor takes no fgetxattr; its name under /proc leads to
  // the file itself, never through a link.
  const std::string named = fmt::format("/proc/self/fd/{}", fd);
  for (;;) {
    ssize_t n = ::getxattr(named.c_str(), kName, nullptr, 0);
    if (n < 0 && errno == ENOENT) {
      // No /proc: through a descriptor of the folder's own, where it may be read.
      base::UniqueFd d(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!d) return IoError::other("its access list cannot be read: " + IoError::last_os_error().to_string());
      n = ::fgetxattr(d.get(), kName, nullptr, 0);
      std::string bytes(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
      if (n > 0) n = ::fgetxattr(d.get(), kName, bytes.data(), bytes.size());
      if (n >= 0) return std::optional<std::string>(bytes.substr(0, static_cast<std::size_t>(n)));
    } else if (n >= 0) {
      std::string bytes(static_cast<std::size_t>(n), '\0');
      n = ::getxattr(named.c_str(), kName, bytes.data(), bytes.size());
      if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
      if (n >= 0) return std::optional<std::string>(bytes.substr(0, static_cast<std::size_t>(n)));
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
    return IoError::other("its access list cannot be read: " + IoError::last_os_error().to_string());
  }
}

// Whether an access list lets anyone but the user and root write: a named
// user or group, or the file's group, with write access left by the mask,
// or everybody else. The kernel's layout: a version, then entries of a tag
// (16 bits), permissions (16 bits) and an id (32 bits), little-endian.
Result<bool, IoError> list_lets_others_write(std::string_view acl, gid_t file_group) {
  auto le = [&](std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(acl[at + i])) << (8 * i);
    return v;
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::size_t kEntry = 8;
  if (acl.size() < 4 || (acl.size() - 4) % kEntry != 0 || le(0, 4) != kVersion) {
    return IoError::other("its access list is of a form this program does not know");
  }
  enum : std::uint32_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  constexpr std::uint32_t kWrite = 0x2;
  std::uint32_t mask = kWrite;  // without a mask entry nothing is masked
  for (std::size_t at = 4; at < acl.size(); at += kEntry) {
    if (le(at, 2) == kMask) mask = le(at + 2, 2);
  }
  for (std::size_t at = 4; at < acl.size(); at += kEntry) {
    const std::uint32_t tag = le(at, 2);
    const bool writes = (le(at + 2, 2) & kWrite) != 0;
    const std::uint32_t id = le(at + 4, 4);
    if (!writes) continue;
    switch (tag) {
      case kUserObj:
      case kMask:
        break;
      case kUser:
        if ((mask & kWrite) != 0 && id != ::geteuid() && id != 0) return true;
        break;
      case kGroupObj:
        if ((mask & kWrite) != 0 && !is_private_group(file_group)) return true;
        break;
      case kGroup:
        if ((mask & kWrite) != 0 && !is_private_group(static_cast<gid_t>(id))) return true;
        break;
      case kOther:
        return true;
      default:
        return IoError::other("its access list is of a form this program does not know");
    }
  }
  return false;
}

// The file system type and the options of the mount that holds the file
// open on `fd`, as /proc/self/mountinfo gives them; none when it cannot tell.
struct MountView {
  std::string type;
  std::string options;
};
std::optional<MountView> mount_of(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  auto text = base::read_small_file("/proc/self/mountinfo", std::size_t{16} << 20);
  if (!text) return std::nullopt;
  const std::string id = std::to_string(stx.stx_mnt_id) + " ";
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(id)) continue;
    // "<id> <parent> <dev> <root> <point> <options> [<tags>...] - <type> <source> <super options>"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(dash + 3);
    const std::size_t type_end = rest.find(' ');
    const std::size_t source_end = type_end == std::string_view::npos ? type_end : rest.find(' ', type_end + 1);
    if (source_end == std::string_view::npos) return std::nullopt;
    return MountView{std::string(rest.substr(0, type_end)), std::string(rest.substr(source_end + 1))};
  }
  return std::nullopt;
}

bool has_option(std::string_view options, std::string_view name) {
  for (std::size_t at = 0; at <= options.size();) {
    std::size_t end = options.find(',', at);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// A FUSE file system checks modes only when mounted with default_permissions;
// otherwise its own program decides every access, and once it lets other
// users in (allow_other) nothing the modes say tells who may write.
Result<void, IoError> access_is_the_kernels(int fd) {
  auto mount = mount_of(fd);
  if (!mount) {
    struct statfs fs{};
    constexpr decltype(fs.f_type) kFuseMagic = 0x65735546;
    if (::fstatfs(fd, &fs) == 0 && fs.f_type != kFuseMagic) return {};
    return IoError::other("its mount cannot be looked at");
  }
  const bool fuse = mount->type == "fuse" || mount->type == "fuseblk" || mount->type.starts_with("fuse.");
  if (!fuse || has_option(mount->options, "default_permissions") || !has_option(mount->options, "allow_other")) {
    return {};
  }
  return IoError::other(
      fmt::format("its file system ({}) lets its own program decide who may write, whatever the "
                  "modes say",
                  base::decode_utf8_lossy(mount->type)));
}

// Whether anyone but the user and root may write to the file open on `fd`,
// as the kernel decides it: its mode, its access list and every account of a
// group that may write. An error says why that cannot be told.
Result<bool, IoError> writable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (auto kernels = access_is_the_kernels(fd); !kernels) return kernels.error();
  auto acl = access_list(fd);
  if (!acl) return acl.error();
  // With a list the group bits are its mask, not the group's own access.
  if (*acl) return list_lets_others_write(**acl, st.st_gid);
  return (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid);
}

// A folder on the way that another user could change: rename or replace the
// entry below it, or be the owner of it.
Result<bool, IoError> unsafe_on_the_way(int fd, const struct stat& st) {
  if (!trusted_owner(st)) return true;
  if (S_ISLNK(st.st_mode)) return false;  // a link's own mode means nothing
  // In a sticky folder only an entry's owner (and the folder's) may rename
  // or remove it; the entry below is checked on its own.
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return false;
  return writable_by_others(fd, st);
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    if (!part.empty() && part != ".") out.push_back(part.string());
  }
  return out;
}

IoError reached_through(const std::filesystem::path& dir, const std::filesystem::path& way) {
  return IoError::other(
      fmt::format("the state folder {} is reached through {}, which another user can change", shown(dir), shown(way)));
}

// A folder on the way whose access cannot be told is refused: it may be open.
Result<void, IoError> check_on_the_way(const std::filesystem::path& dir, const std::filesystem::path& way, int fd,
                                       const struct stat& st) {
  auto unsafe = unsafe_on_the_way(fd, st);
  if (!unsafe) {
    return IoError::other(
        fmt::format("the state folder {} is reached through {}, and who else may change that cannot be told: {}",
                    shown(dir), shown(way), unsafe.error().to_string()));
  }
  if (*unsafe) return reached_through(dir, way);
  return {};
}

// One level of the walk: the folder open (O_PATH) and where it was reached.
struct Level {
  base::UniqueFd fd;
  std::filesystem::path path;
};

// Where the walk to the state folder ended.
struct Walked {
  base::UniqueFd fd;          // the state folder (O_PATH)
  base::UniqueFd parent;      // the folder it is in
  std::string name;           // its name there
  bool through_link = false;  // a symbolic link was followed
  bool made = false;          // the walk made it
};

// The folder that `dir` leads to, every step opened relative to the one
// before and checked before it is used; missing folders are made on the way,
// never writable by anyone else, and one made that turns out to be open all
// the same (a file system that does not keep modes) is removed again.
Result<Walked, IoError> walk_to(const std::filesystem::path& dir) {
  Walked walked;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return IoError::from_error_code(ec);
  std::vector<Level> levels;
  auto open_root = [&]() -> Result<void, IoError> {
    levels.clear();
    base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return IoError::last_os_error();
    struct stat st{};
    if (::fstat(root.get(), &st) != 0) return IoError::last_os_error();
    if (auto checked = check_on_the_way(dir, "/", root.get(), st); !checked) return checked.error();
    levels.push_back(Level{std::move(root), "/"});
    return {};
  };
  if (auto r = open_root(); !r) return r.error();
  std::deque<std::string> todo;
  for (auto& c : components(absolute)) todo.push_back(std::move(c));
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const int parent = levels.back().fd.get();
    const std::filesystem::path here = levels.back().path / name;
    base::UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    bool made = false;
    if (!fd && errno == ENOENT) {
      // The state folder private from its making; parents readable as the
      // umask allows, but under any umask writable by the user alone (the
      // walk refuses a folder others may write to, and would leave it).
      const mode_t mode = todo.empty() ? 0700 : 0755;
      if (::mkdirat(parent, name.c_str(), mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return IoError::last_os_error();
      }
      fd.reset(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return IoError::last_os_error();
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return IoError::last_os_error();
    // The state folder itself has checks of its own (open_state_dir).
    const bool last = todo.empty() && S_ISDIR(st.st_mode);
    if (!last) {
      if (auto checked = check_on_the_way(dir, here, fd.get(), st); !checked) {
        if (made) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return checked.error();
      }
    }
    if (last) {
      walked.parent.reset(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
      walked.name = name;
      walked.made = made;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return IoError::from_errno(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0) return IoError::last_os_error();
      if (static_cast<std::size_t>(n) >= target.size()) return IoError::from_errno(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      walked.through_link = true;
      const std::filesystem::path to(target);
      auto parts = components(to);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) {
        if (auto r = open_root(); !r) return r.error();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR);
    if (levels.size() >= kMaxDepth) return IoError::from_errno(ENAMETOOLONG);
    levels.push_back(Level{std::move(fd), here});
  }
  walked.fd = std::move(levels.back().fd);
  return walked;
}

}  // namespace

Result<std::shared_ptr<const StateDir>, IoError> open_state_dir(const std::filesystem::path& dir) {
  auto walked = walk_to(dir);
  if (!walked) return walked.error();
  base::UniqueFd d(::openat(walked->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return IoError::last_os_error();
  struct stat st{};
  if (::fstat(d.get(), &st) != 0) return IoError::last_os_error();
  // Whoever may write in the state folder decides what the list downloads and
  // where, and may read the pairing token: it must be the user's own and shut
  // to everybody else.
  if (st.st_uid != ::geteuid()) {
    return IoError::other(fmt::format("the state folder {} belongs to another user", shown(dir)));
  }
  // Our own folder left open (by hand, by an older program) is narrowed; but
  // a folder a link leads to may be one the user keeps open on purpose (a
  // public folder), and is never changed.
  auto open = writable_by_others(d.get(), st);
  std::string why = "a symbolic link leads to it";
  if (open && ((st.st_mode & 077) != 0 || *open) && !walked->through_link) {
    if (::fchmod(d.get(), 0700) != 0) {
      why = IoError::last_os_error().to_string();
    } else {
      // Some file systems take the change and keep the old mode: what
      // counts is the mode the folder has now.
      why = "its mode does not change";
      if (::fstat(d.get(), &st) != 0) return IoError::last_os_error();
      open = writable_by_others(d.get(), st);
    }
  }
  auto refuse = [&](IoError error) -> IoError {
    if (walked->made && walked->parent) ::unlinkat(walked->parent.get(), walked->name.c_str(), AT_REMOVEDIR);
    return error;
  };
  if (!open) {
    return refuse(IoError::other(fmt::format("who else may write to the state folder {} cannot be told: {}", shown(dir),
                                             open.error().to_string())));
  }
  // Read access alone lets nobody steer the downloads: go on as before.
  if (*open) {
    return refuse(IoError::other(
        fmt::format("the state folder {} is open to other users and cannot be made private: {}", shown(dir), why)));
  }
  return std::make_shared<const StateDir>(dir, std::move(d));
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
Result<void, IoError> clear_lock_name(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void, IoError>{} : IoError::last_os_error();
  }
  if (is_own_regular(st)) return {};
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last_os_error();
    return {};
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return IoError::last_os_error();
  for (int n = 0; n < 100; ++n) {
    const std::string aside = name + (n == 0 ? std::string(".old") : ".old." + std::to_string(n));
    auto moved = base::rename_noreplace_at(dir, name, aside);
    if (moved || moved.error().os_code() == ENOENT) return {};
    if (moved.error().os_code() != EEXIST) return moved.error();
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

Result<StateLock, IoError> lock_state_dir(const StateDir& dir) {
  const std::string name(kLockFileName);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (auto cleared = clear_lock_name(dir.fd(), name); !cleared) return cleared.error();
    // flock, not fcntl locks: those belong to the process and a second open
    // of the same folder in this process would not see the first.
    base::UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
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
        return IoError::other(fmt::format("the state folder {} is in use by another Kelp process", shown(dir.path())));
      }
      // A file system without locks (some network ones): as before, unguarded.
      if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return StateLock();
      return IoError::from_errno(err);
    }
    // Another start may have cleared the name after this one made its file:
    // the lock holds only while the name leads to the file locked.
    struct stat named{};
    if (::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      return lock;
    }
  }
  return IoError::other(fmt::format("the lock file {} keeps being replaced", shown(dir.path() / kLockFileName)));
}

Result<std::string, IoError> read_state_file(const StateDir& dir, std::string_view name, std::size_t limit) {
  // Only a file of the user's, and never through a link: another user's file,
  // or one of ours that another user's link points at (a download that user
  // chose), would make us obey that user.
  return base::read_regular_file_at(dir.fd(), std::string(name), limit, {.own_only = true});
}

Result<void, IoError> write_state_file(const StateDir& dir, std::string_view name, std::string_view bytes) {
  // The temporary's name is the first free one: a file the user saved into
  // the state folder under it must survive the save.
  return base::write_private_file_atomically_at(dir.fd(), std::string(name), bytes,
                                                {.temporary = base::Temporary::FirstFree});
}

StateRead read_state_text(const StateDir& dir) {
  auto text = read_state_file(dir, kStateFileName, kMaxStateBytes);
  if (!text) {
    if (text.error().os_code() == ENOENT) return StateMissing{};
    return text.error();
  }
  return std::move(*text);
}

Result<void, IoError> write_state_text(const StateDir& dir, std::string_view text) {
  return write_state_file(dir, kStateFileName, text);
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

bool is_our_temporary(int dir, const std::string& name) {
  base::UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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

void remove_stale_temporaries(const StateDir& dir) {
  const std::string temporary = temp_path_of(kStateFileName).string();
  // The folder's own descriptor, listed from its start; a second one, as the
  // listing moves the offset of the descriptor it reads.
  base::UniqueFd listed(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  DIR* list = ::fdopendir(listed.get());
  if (list == nullptr) return;
  (void)listed.release();  // closedir closes it
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (is_temporary_name(name, temporary) && is_our_temporary(dir.fd(), name)) stale.push_back(name);
  }
  ::closedir(list);
  for (const auto& name : stale) ::unlinkat(dir.fd(), name.c_str(), 0);
}

Result<std::filesystem::path, IoError> set_aside(const StateDir& dir) {
  const std::string from(kStateFileName);
  const std::string first = unreadable_path_of(kStateFileName).string();
  for (int n = 0; n < kMaxSetAside; ++n) {
    const std::string to = n == 0 ? first : first + "." + std::to_string(n);
    auto moved = base::rename_noreplace_at(dir.fd(), from, to);
    if (moved) {
      (void)base::fsync_dir(dir.fd());
      return dir.path() / to;
    }
    if (moved.error().os_code() != EEXIST) return moved.error();
  }
  return IoError::other(fmt::format("every name from {} to {}.{} is taken", first, first, kMaxSetAside - 1));
}

}  // namespace kelp::engine
