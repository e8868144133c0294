#include "engine/manager/state_store.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

class StateStore : public ::testing::Test {
 protected:
  test::TempDir tmp_{"kelp-store"};
  const std::filesystem::path root_ = tmp_.path();
  const std::filesystem::path dir_ = root_ / "a" / "state";
  const std::filesystem::path path_ = dir_ / kStateFileName;
};

TEST_F(StateStore, WritesPrivateFilesAndReadsThemBack) {
  ASSERT_TRUE(create_state_dir(dir_));
  EXPECT_EQ(test::mode_of(dir_), 0700u);
  EXPECT_TRUE(std::holds_alternative<StateMissing>(read_state_text(path_)));

  ASSERT_TRUE(write_state_text(path_, "{\"a\": 1}"));
  EXPECT_EQ(test::mode_of(path_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_path_of(path_)));
  EXPECT_EQ(std::get<std::string>(read_state_text(path_)), "{\"a\": 1}");
  ASSERT_TRUE(write_state_text(path_, ""));
  EXPECT_EQ(std::get<std::string>(read_state_text(path_)), "");
}

TEST_F(StateStore, AFileWithTheTemporarysNameIsNeverTouched) {
  // A download saved into the state folder under that name, say; or a
  // symbolic link planted there.
  ASSERT_TRUE(create_state_dir(dir_));
  std::ofstream(temp_path_of(path_)) << "a finished download";
  ::chmod(temp_path_of(path_).c_str(), 0644);
  std::filesystem::create_symlink(root_ / "elsewhere", temp_path_of(path_).string() + ".1");
  for (std::string text : {"{\"a\": 1}", "{\"a\": 2}"}) {
    ASSERT_TRUE(write_state_text(path_, text));
    EXPECT_EQ(std::get<std::string>(read_state_text(path_)), text);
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
  ASSERT_TRUE(create_state_dir(dir_));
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
  remove_stale_temporaries(path_);
  for (const auto& e : entries) EXPECT_EQ(!std::filesystem::exists(dir_ / e.name), e.removed) << e.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "downloads.json.tmp.10"));
}

TEST_F(StateStore, AnExistingStateFolderOpenToOthersIsMadePrivate) {
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(create_state_dir(dir_));
  EXPECT_EQ(test::mode_of(dir_), 0700u);
  // Somebody else's folder is refused, and left as it is, open to all
  // (made first under /tmp, say) or not; through a link to it too.
  for (unsigned mode : {0750u, 01777u}) {
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    auto made = create_state_dir(dir_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "the state folder " + dir_.string() + " belongs to another user");
    EXPECT_EQ(test::mode_of(dir_), mode);
  }
  std::filesystem::create_symlink(dir_, root_ / "link");
  EXPECT_FALSE(create_state_dir(root_ / "link"));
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
      auto made = create_state_dir(dir_);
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
  ASSERT_TRUE(create_state_dir(dir_));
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
    auto lock = lock_state_dir(dir_);
    ASSERT_TRUE(lock) << lock.error().to_string();
    struct stat st{};
    ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(lock_state_dir(dir_)) << "held";
    EXPECT_EQ(test::read_file(root_ / "target"), "keep");
    EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere"));
    std::filesystem::remove(lock_path);
  }
  EXPECT_EQ(test::read_file(dir_ / "kelp.lock.old" / "inside"), "kept");
}

TEST_F(StateStore, SetAsideReplacesAnOlderOne) {
  ASSERT_TRUE(create_state_dir(dir_));
  std::ofstream(unreadable_path_of(path_)) << "older";
  std::ofstream(path_) << "newer";
  ASSERT_TRUE(set_aside(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  std::ifstream in(unreadable_path_of(path_));
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "newer");
  EXPECT_EQ(unreadable_path_of(path_).filename(), "downloads.json.unreadable");
  EXPECT_EQ(temp_path_of(path_).filename(), "downloads.json.tmp");
}

TEST_F(StateStore, UnreadableFileIsAnErrorNotMissing) {
  ASSERT_TRUE(create_state_dir(dir_));
  std::filesystem::create_directory(path_);  // exists, but cannot be read
  auto read = read_state_text(path_);
  ASSERT_TRUE(std::holds_alternative<IoError>(read));
  EXPECT_EQ(std::get<IoError>(read).to_string(), base::kNotRegularFile);
  std::filesystem::remove(path_);

  // Another user's list is never read, whatever its mode.
  test::write_file(path_, R"({"items": []})");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  read = read_state_text(path_);
  ASSERT_TRUE(std::holds_alternative<IoError>(read));
  EXPECT_EQ(std::get<IoError>(read).to_string(), base::kNotOwnFile);

  // A link of the user's own is read through, as ever.
  std::filesystem::remove(path_);
  test::write_file(root_ / "elsewhere.json", "{}");
  std::filesystem::create_symlink(root_ / "elsewhere.json", path_);
  EXPECT_EQ(std::get<std::string>(read_state_text(path_)), "{}");
}

TEST_F(StateStore, StateDirThatCannotBeCreated) {
  std::filesystem::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(create_state_dir(root_ / "file" / "state"));
}

}  // namespace
}  // namespace kelp::engine
