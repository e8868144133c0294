#include "engine/manager/state_store.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

class StateStore : public ::testing::Test {
 protected:
  // The state folder, opened; a failure to is the test's.
  const StateDir& open() {
    auto opened = open_state_dir(dir_);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    state_ = std::move(*opened);
    return *state_;
  }

  test::TempDir tmp_{"kelp-store"};
  const std::filesystem::path root_ = tmp_.path();
  const std::filesystem::path dir_ = root_ / "a" / "state";
  const std::filesystem::path path_ = dir_ / kStateFileName;
  std::shared_ptr<const StateDir> state_;
};

TEST_F(StateStore, WritesPrivateFilesAndReadsThemBack) {
  const StateDir& d = open();
  EXPECT_EQ(test::mode_of(dir_), 0700u);
  EXPECT_TRUE(std::holds_alternative<StateMissing>(read_state_text(d)));

  ASSERT_TRUE(write_state_text(d, "{\"a\": 1}"));
  EXPECT_EQ(test::mode_of(path_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_path_of(path_)));
  EXPECT_EQ(std::get<std::string>(read_state_text(d)), "{\"a\": 1}");
  ASSERT_TRUE(write_state_text(d, ""));
  EXPECT_EQ(std::get<std::string>(read_state_text(d)), "");
}

TEST_F(StateStore, AFileWithTheTemporarysNameIsNeverTouched) {
  // A download saved into the state folder under that name, say; or a
  // symbolic link planted there.
  const StateDir& d = open();
  std::ofstream(temp_path_of(path_)) << "a finished download";
  ::chmod(temp_path_of(path_).c_str(), 0644);
  std::filesystem::create_symlink(root_ / "elsewhere", temp_path_of(path_).string() + ".1");
  for (std::string text : {"{\"a\": 1}", "{\"a\": 2}"}) {
    ASSERT_TRUE(write_state_text(d, text));
    EXPECT_EQ(std::get<std::string>(read_state_text(d)), text);
    EXPECT_EQ(test::mode_of(path_), 0600u);
  }
  std::ifstream in(temp_path_of(path_));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "a finished download");
  EXPECT_EQ(test::mode_of(temp_path_of(path_)), 0644u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
  // Nothing else is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
}

TEST_F(StateStore, OnlyTemporariesASaveCouldHaveMadeAreRemovedAsStale) {
  const StateDir& d = open();
  const std::string state = R"({"settings": {"download_dir": "/d"}, "items": [], "next_id": 1})";
  struct Entry {
    std::string name;
    std::string text;
    unsigned mode;
    bool removed;
  };
  const Entry entries[] = {
      {"downloads.json.tmp", state, 0600, true},
      {"downloads.json.tmp.7", state, 0600, false},  // linked elsewhere too (below)
      {"downloads.json.tmp.11", state, 0600, true},
      {"downloads.json.tmp.8", state, 0644, false},  // not a mode of ours
      {"downloads.json.tmp.9", "a finished download", 0600, false},
      {"downloads.json.tmpx", state, 0600, false},  // another name
      {"downloads.json.tmp.1a", state, 0600, false},
  };
  for (const auto& e : entries) {
    std::ofstream(dir_ / e.name) << e.text;
    ::chmod((dir_ / e.name).c_str(), e.mode);
  }
  std::filesystem::create_symlink(dir_ / "downloads.json.tmp.7", dir_ / "downloads.json.tmp.10");
  std::filesystem::create_hard_link(dir_ / "downloads.json.tmp.7", root_ / "elsewhere");
  remove_stale_temporaries(d);
  for (const auto& e : entries) EXPECT_EQ(!std::filesystem::exists(dir_ / e.name), e.removed) << e.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "downloads.json.tmp.10"));
}

TEST_F(StateStore, AnExistingStateFolderOpenToOthersIsMadePrivate) {
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(open_state_dir(dir_));
  EXPECT_EQ(test::mode_of(dir_), 0700u);
  // Somebody else's folder is refused, and left as it is, open to all
  // (made first under /tmp, say) or not; through a link to it too.
  for (unsigned mode : {0750u, 01777u}) {
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    auto made = open_state_dir(dir_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "the state folder " + dir_.string() + " belongs to another user");
    EXPECT_EQ(test::mode_of(dir_), mode);
  }
  std::filesystem::create_symlink(dir_, root_ / "link");
  EXPECT_FALSE(open_state_dir(root_ / "link"));
}

// Our own folder that others may write to and that cannot be narrowed (on a
// read-only mount, in a mount namespace of the child's own) is refused; one
// that others may only read is used as it is.
TEST_F(StateStore, AnOpenFolderThatCannotBeMadePrivateIsRefused) {
  std::filesystem::create_directories(dir_);
  for (const mode_t mode : {0777, 0755}) {
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        _exit(2);
      }
      auto made = open_state_dir(dir_);
      const std::string refused =
          "the state folder " + dir_.string() +
          " is open to other users and cannot be made private: " + IoError::from_errno(EROFS).to_string();
      if (mode == 0777) _exit(!made && made.error().to_string() == refused ? 0 : 1);
      _exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::oct << mode;
    EXPECT_EQ(test::mode_of(dir_), static_cast<unsigned>(mode));
  }
}

// Whatever is under the lock file's name, the lock is taken on a new file of
// ours there, and holds against a second taker; a link's target is never
// touched and a folder's files are kept.
TEST_F(StateStore, ALockFileNameTakenBySomethingElseIsMadeAfresh) {
  const StateDir& d = open();
  const auto lock_path = dir_ / kLockFileName;
  test::write_file(root_ / "target", "keep");
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a file", [&] { std::filesystem::create_symlink(root_ / "target", lock_path); }},
      {"a link to nowhere", [&] { std::filesystem::create_symlink(root_ / "nowhere", lock_path); }},
      {"a link to itself", [&] { std::filesystem::create_symlink(lock_path, lock_path); }},
      {"an empty folder", [&] { std::filesystem::create_directory(lock_path); }},
      {"a folder with a file",
       [&] {
         std::filesystem::create_directory(lock_path);
         test::write_file(lock_path / "inside", "kept");
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         test::write_file(lock_path, "");
         ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto lock = lock_state_dir(d);
    ASSERT_TRUE(lock) << lock.error().to_string();
    struct stat st{};
    ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(lock_state_dir(d)) << "held";
    EXPECT_EQ(test::read_file(root_ / "target"), "keep");
    EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere"));
    std::filesystem::remove(lock_path);
  }
  EXPECT_EQ(test::read_file(dir_ / "kelp.lock.old" / "inside"), "kept");
}

// Every list set aside stays: each is the only copy of what it held. A link
// at the list's name is moved itself, never what it leads to.
TEST_F(StateStore, ASetAsideNeverReplacesAnEarlierOne) {
  const StateDir& d = open();
  EXPECT_EQ(unreadable_path_of(path_).filename(), "downloads.json.unreadable");
  EXPECT_EQ(temp_path_of(path_).filename(), "downloads.json.tmp");
  const std::string names[] = {"downloads.json.unreadable", "downloads.json.unreadable.1",
                               "downloads.json.unreadable.2"};
  for (int n = 0; n < 3; ++n) {
    test::write_file(path_, "list " + std::to_string(n));
    auto aside = set_aside(d);
    ASSERT_TRUE(aside) << aside.error().to_string();
    EXPECT_EQ(*aside, dir_ / names[n]);
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
  // A name taken by something else is skipped too.
  std::filesystem::create_directory(dir_ / "downloads.json.unreadable.3");
  test::write_file(root_ / "target", "kept");
  std::filesystem::create_symlink(root_ / "target", path_);
  auto aside = set_aside(d);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, dir_ / "downloads.json.unreadable.4");
  EXPECT_TRUE(std::filesystem::is_symlink(*aside));
  for (int n = 0; n < 3; ++n) EXPECT_EQ(test::read_file(dir_ / names[n]), "list " + std::to_string(n));
  EXPECT_EQ(test::read_file(root_ / "target"), "kept");
}

TEST_F(StateStore, UnreadableFileIsAnErrorNotMissing) {
  const StateDir& d = open();
  std::filesystem::create_directory(path_);  // exists, but cannot be read
  auto read = read_state_text(d);
  ASSERT_TRUE(std::holds_alternative<IoError>(read));
  EXPECT_EQ(std::get<IoError>(read).to_string(), base::kNotRegularFile);
  std::filesystem::remove(path_);

  // Another user's list is never read, whatever its mode.
  test::write_file(path_, R"({"items": []})");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  read = read_state_text(d);
  ASSERT_TRUE(std::holds_alternative<IoError>(read));
  EXPECT_EQ(std::get<IoError>(read).to_string(), base::kNotOwnFile);

  // Nor a link, whoever made it: it may lead to a file of the user's that
  // holds another user's text (a download, say).
  std::filesystem::remove(path_);
  test::write_file(root_ / "elsewhere.json", "{}");
  std::filesystem::create_symlink(root_ / "elsewhere.json", path_);
  read = read_state_text(d);
  ASSERT_TRUE(std::holds_alternative<IoError>(read));
  EXPECT_EQ(std::get<IoError>(read).os_code(), ELOOP);
}

TEST_F(StateStore, StateDirThatCannotBeCreated) {
  std::filesystem::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(open_state_dir(root_ / "file" / "state"));
}

// The folder is the one opened at the start, whatever is put at its path
// later: a save goes where the list was read from, never through a link
// swapped in.
TEST_F(StateStore, AFolderSwappedAtItsPathLaterChangesNothing) {
  const StateDir& d = open();
  ASSERT_TRUE(write_state_text(d, "first"));
  const auto moved = root_ / "a" / "moved";
  std::filesystem::rename(dir_, moved);
  std::filesystem::create_directories(root_ / "public");
  ASSERT_EQ(::chmod((root_ / "public").c_str(), 0755), 0);
  std::filesystem::create_symlink(root_ / "public", dir_);

  ASSERT_TRUE(write_state_text(d, "second"));
  ASSERT_TRUE(write_state_file(d, "bridge-autostart", "1"));
  ASSERT_TRUE(lock_state_dir(d));
  EXPECT_EQ(test::read_file(moved / kStateFileName), "second");
  EXPECT_EQ(test::read_file(moved / "bridge-autostart"), "1");
  EXPECT_TRUE(std::filesystem::exists(moved / kLockFileName));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "public"));
  EXPECT_EQ(test::mode_of(root_ / "public"), 0755u);
}

// A second local user, as this process's child with a uid of its own, and
// another who could change things on the way. The walk to the state folder
// refuses every path that the other could steer, and changes the mode of
// nothing a link leads to.
TEST_F(StateStore, APathAnotherUserCanChangeIsRefused) {
  constexpr uid_t kUser = 54321;
  constexpr uid_t kOther = 54322;
  const auto home = root_ / "home";
  auto folder = [&](const std::filesystem::path& p, uid_t owner, mode_t mode) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto link = [&](const std::filesystem::path& to, const std::filesystem::path& at, uid_t owner) {
    std::filesystem::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  folder(home, kUser, 0755);
  folder(home / "state", kUser, 0700);
  folder(home / "public", kUser, 0755);
  folder(home / "shared", kUser, 0777);
  folder(root_ / "tmp", 0, 01777);
  folder(root_ / "tmp" / "mine", kUser, 0700);
  folder(root_ / "tmp" / "theirs", kOther, 0755);
  folder(root_ / "tmp" / "theirs" / "state", kUser, 0700);
  folder(root_ / "their-tmp", kOther, 01777);
  folder(root_ / "their-tmp" / "state", kUser, 0700);
  folder(root_ / "open", 0, 0777);
  folder(root_ / "open" / "state", kUser, 0700);
  folder(root_ / "group", 0, 0775);
  folder(root_ / "group" / "state", kUser, 0700);
  link(home / "state", root_ / "tmp" / "their-link", kOther);
  link(home / "state", home / "their-link", kOther);
  link(home / "public", home / "to-public", kUser);
  link(home / "shared", home / "to-shared", kUser);
  link("../state", home / "public" / "up", kUser);

  struct Case {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> through;  // none: opened
  };
  const Case cases[] = {
      {home / "state", std::nullopt},
      {home / "new" / "state", std::nullopt},
      {root_ / "tmp" / "mine", std::nullopt},
      {root_ / "tmp" / "made-now", std::nullopt},
      {home / "to-public" / "up", std::nullopt},
      {home / "to-public", std::nullopt},
      {root_ / "tmp" / "theirs" / "state", root_ / "tmp" / "theirs"},
      {root_ / "tmp" / "their-link", root_ / "tmp" / "their-link"},
      {home / "their-link", home / "their-link"},
      {root_ / "their-tmp" / "state", root_ / "their-tmp"},
      {root_ / "open" / "state", root_ / "open"},
      {root_ / "group" / "state", root_ / "group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) _exit(3);
      auto opened = open_state_dir(c.dir);
      if (!c.through) _exit(opened ? 0 : 1);
      const std::string refused = "the state folder " + c.dir.string() + " is reached through " + c.through->string() +
                                  ", which another user can change";
      _exit(!opened && opened.error().to_string() == refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Reached through a link, a folder others may read stays so, and one they
  // may write to is refused, not narrowed.
  EXPECT_EQ(test::mode_of(home / "public"), 0755u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) _exit(3);
    _exit(open_state_dir(home / "to-shared") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::mode_of(home / "shared"), 0777u);
}

// A local account made for one test and deleted after it: its uid and its
// private group's gid.
class Account {
 public:
  explicit Account(const std::string& stem) : name_(stem + "-" + std::to_string(::getpid())) {
    if (std::system(("useradd -M -U -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
    if (const struct passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~Account() {
    if (uid_ == 0) return;
    std::system(("userdel " + name_ + " >/dev/null 2>&1; groupdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The exit status of `fn` run in a child as `who`, with the groups its
// account has.
int as_account(const Account& who, const std::function<int()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::initgroups(who.name().c_str(), who.gid()) != 0 || ::setresgid(who.gid(), who.gid(), who.gid()) != 0 ||
        ::setresuid(who.uid(), who.uid(), who.uid()) != 0) {
      _exit(3);
    }
    _exit(fn());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Another local account that may write through an access list, or through a
// group it shares with the user, could swap the state folder for one of its
// own: the walk judges what the kernel lets it do, not the mode bits.
TEST_F(StateStore, AnotherAccountThatMayWriteThroughAnAccessListOrAGroupIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second local account";
  Account user("kelp-user");
  Account other("kelp-other");
  if (!user.made() || !other.made()) GTEST_SKIP() << "useradd could not make the test's accounts";
  const auto home = root_ / "home";
  auto folder = [&](const std::filesystem::path& p, mode_t mode) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  folder(home, 0755);
  for (const char* name : {"user-acl", "group-acl", "own-group"}) {
    folder(home / name, 0750);
    folder(home / name / "state", 0700);
  }
  ASSERT_EQ(::chmod((home / "own-group").c_str(), 0770), 0);
  folder(home / "state-acl", 0700);
  folder(home / "linked-acl", 0700);
  std::filesystem::create_symlink(home / "linked-acl", home / "to-linked-acl");
  ASSERT_EQ(::lchown((home / "to-linked-acl").c_str(), user.uid(), user.gid()), 0);
  const std::string o = other.name();
  ASSERT_EQ(run("setfacl -m u:" + o + ":rwx " + (home / "user-acl").string()), 0) << "setfacl is needed";
  ASSERT_EQ(run("setfacl -m g:" + o + ":rwx " + (home / "group-acl").string()), 0);
  ASSERT_EQ(run("setfacl -m u:" + o + ":rwx " + (home / "state-acl").string()), 0);
  ASSERT_EQ(run("setfacl -m u:" + o + ":rwx " + (home / "linked-acl").string()), 0);

  auto through = [&](const std::filesystem::path& dir, const std::filesystem::path& way) {
    return "the state folder " + dir.string() + " is reached through " + way.string() +
           ", which another user can change";
  };
  struct Case {
    std::string before;  // run as root first
    std::filesystem::path dir;
    std::string refused;  // empty: opened
  };
  const Case cases[] = {
      {"", home / "user-acl" / "state", through(home / "user-acl" / "state", home / "user-acl")},
      {"", home / "group-acl" / "state", through(home / "group-acl" / "state", home / "group-acl")},
      {"", home / "to-linked-acl",
       "the state folder " + (home / "to-linked-acl").string() +
           " is open to other users and cannot be made private: a symbolic link leads to it"},
      // The user's private group, which nobody else has.
      {"", home / "own-group" / "state", ""},
      {"usermod -g " + user.name() + " " + o, home / "own-group" / "state",
       through(home / "own-group" / "state", home / "own-group")},
      {"usermod -g " + o + " " + o + " && usermod -a -G " + user.name() + " " + o, home / "own-group" / "state",
       through(home / "own-group" / "state", home / "own-group")},
      // Narrowed in place: the access list's mask leaves the other nothing.
      {"", home / "state-acl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string() + " after '" + c.before + "'");
    if (!c.before.empty()) ASSERT_EQ(run(c.before), 0);
    const int status = as_account(user, [&] {
      auto opened = open_state_dir(c.dir);
      if (c.refused.empty()) return opened ? 0 : 1;
      return !opened && opened.error().to_string() == c.refused ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
  // As the kernel sees it: the other account can no longer make anything in
  // the folder that was narrowed, and still can in the one a link leads to.
  auto can_make = [&](const std::filesystem::path& in) {
    return as_account(other, [&] { return ::mkdir((in / "planted").c_str(), 0700) == 0 ? 0 : 1; }) == 0;
  };
  EXPECT_FALSE(can_make(home / "state-acl"));
  EXPECT_TRUE(can_make(home / "linked-acl"));
}

// A mount that takes a change of mode and keeps the old one: the folder is
// judged by the mode it has after the change.
TEST_F(StateStore, AFolderWhoseModeDoesNotChangeIsRefused) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  const auto under = root_ / "under";
  const auto mounted = root_ / "mounted";
  std::filesystem::create_directories(under);
  std::filesystem::create_directories(mounted);
  ASSERT_EQ(::chmod(under.c_str(), 0777), 0);
  if (run("bindfs --chmod-ignore " + under.string() + " " + mounted.string()) != 0) {
    GTEST_SKIP() << "bindfs could not mount";
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  ASSERT_EQ(::chmod(mounted.c_str(), 0700), 0);
  ASSERT_EQ(test::mode_of(mounted), 0777u);
  auto opened = open_state_dir(mounted);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "the state folder " + mounted.string() +
                " is open to other users and cannot be made private: its mode does not change");
}

// A FUSE file system that answers for a root folder of mode 0700 owned by
// root, nothing else: mounted with or without default_permissions, and
// open to other users, as a network file system the user mounted may be.
class TinyFuse {
 public:
  TinyFuse(const std::filesystem::path& dir, bool default_permissions) : dir_(dir) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (default_permissions) options += ",default_permissions";
    if (::mount("kelp-tiny", dir.c_str(), "fuse.kelp-tiny", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~TinyFuse() {
    if (fd_ < 0) return;
    ::umount2(dir_.c_str(), MNT_DETACH);
    stop_ = true;
    serving_.join();
    ::close(fd_);
  }
  bool mounted() const { return fd_ >= 0; }

 private:
  void serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (128 << 10));
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && errno == ENODEV) return;
        continue;
      }
      fuse_in_header in{};
      std::memcpy(&in, buf.data(), sizeof in);
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_write = 4096;
          out.time_gran = 1;
          reply(in, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr.ino = FUSE_ROOT_ID;
          out.attr.mode = S_IFDIR | 0700;
          out.attr.nlink = 2;
          out.attr.blksize = 4096;
          reply(in, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPENDIR: {
          fuse_open_out out{};
          out.fh = 1;
          reply(in, 0, &out, sizeof out);
          break;
        }
        case FUSE_RELEASEDIR:
        case FUSE_DESTROY:
          reply(in, 0, nullptr, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        case FUSE_LOOKUP:
          reply(in, -ENOENT, nullptr, 0);
          break;
        default:
          reply(in, -ENOSYS, nullptr, 0);
      }
    }
  }
  void reply(const fuse_in_header& in, int error, const void* body, std::size_t size) {
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + size);
    out.error = error;
    out.unique = in.unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
    (void)::writev(fd_, parts, size > 0 ? 2 : 1);
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// Where the file system's own program decides who may write, the modes say
// nothing: such a state folder is refused, saying why; with the kernel
// checking the modes (default_permissions) it is used.
TEST_F(StateStore, AFolderWhoseAccessTheKernelDoesNotCheckIsRefused) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  const auto mounted = root_ / "mounted";
  std::filesystem::create_directories(mounted);
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "default_permissions" : "its own program decides");
    TinyFuse fuse(mounted, checked);
    if (!fuse.mounted()) GTEST_SKIP() << "cannot mount FUSE";
    auto opened = open_state_dir(mounted);
    if (checked) {
      EXPECT_TRUE(opened) << opened.error().to_string();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), "who else may write to the state folder " + mounted.string() +
                                                " cannot be told: its file system (fuse.kelp-tiny) lets its own "
                                                "program decide who may write, whatever the modes say");
    }
  }
}

// Under umask 000 the folders made on the way are still the user's alone:
// the walk uses them rather than refusing what it made.
TEST_F(StateStore, FoldersMadeUnderAnOpenUmaskAreWritableByTheUserAlone) {
  const auto dir = root_ / "made" / "on-the-way" / "state";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(0);
    auto opened = open_state_dir(dir);
    _exit(opened ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const auto& made : {root_ / "made", root_ / "made" / "on-the-way"})
    EXPECT_EQ(test::mode_of(made) & 022, 0u) << made;
  EXPECT_EQ(test::mode_of(dir), 0700u);
}

}  // namespace
}  // namespace kelp::engine
