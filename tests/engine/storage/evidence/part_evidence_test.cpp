// A journal vouches for its done bytes only where the part file can be shown
// to hold them, on every disk: the test's own folder, and ext4 made with
// 128-byte inodes, which keeps no birth times and gives a freed inode number
// to the next file made, so that an inode number tells nothing. Another
// file under the part file's name is never resumed into or deleted; the
// same bytes under new inodes (a folder restored from a copy) are the same
// download.
//
// The ext4 case needs root (a mount namespace of its own and a loop device)
// and mkfs.ext4; it is skipped with a message without them.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 256u << 10;
const std::string kLink = "https://example.com/video.mp4";

bool keeps_birth_times(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  std::ofstream(probe) << "x";
  struct statx stx{};
  const bool kept = ::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
  fs::remove(probe);
  return kept;
}


// The folders the table runs in: the test's own, and ext4 without birth
// times on a loop device, mounted in this process's own mount namespace.
class Folders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      no_ext4_ = "not root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      no_ext4_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    char tmpl[] = "/tmp/kelp-ext4-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      no_ext4_ = "no temporary folder";
      return;
    }
    base_ = tmpl;
    const fs::path image = base_ / "image";
    fs::create_directory(base_ / "mnt");
    const std::string make = "truncate -s 32M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 '" + image.string() +
                             "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + (base_ / "mnt").string() +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      no_ext4_ = "cannot make and mount ext4 on a loop device (mkfs.ext4 from e2fsprogs, a free loop device)";
      return;
    }
    mounted_ = true;
  }
  static void TearDownTestSuite() {
    if (mounted_) ::umount2((base_ / "mnt").c_str(), MNT_DETACH);
    if (!base_.empty()) fs::remove_all(base_);
  }

  static inline std::string no_ext4_;
  static inline fs::path base_;
  static inline bool mounted_ = false;
  test::TempDir tmp_{"kelp-evidence"};
};

PathQuery query(const fs::path& dir) {
  PathQuery q;
  q.dir = dir;
  q.first_link = kLink;
  q.probe_file_name = "video.mp4";
  q.size = kSize;
  q.etag = "\"v1\"";
  q.accepts_ranges = true;
  q.owner = "k-1";
  q.resume_name = "video.mp4";
  return q;
}

// A paused download as its job leaves it: the part file holds `data`, and
// the journal names `done` of it with its evidence, read from the job's own
// file.
void leave_paused(const fs::path& dir, const std::string& data, std::uint64_t done) {
  JobPaths p = choose_paths(query(dir));
  ASSERT_TRUE(p.created);
  {
    std::ofstream out(p.part, std::ios::binary | std::ios::in);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  Journal j;
  j.urls = {kLink};
  j.size = kSize;
  j.etag = "\"v1\"";
  j.file_name = p.file_name;
  if (done > 0) j.done.insert(0, done);
  j.owner = "k-1";
  j.part_id = p.part_id;
  const base::UniqueFd file = p.claim.reopen();
  ASSERT_TRUE(file);
  add_evidence(j, file.get());
  ASSERT_TRUE(write_journal(p.journal, j));
}

struct Case {
  const char* what;
  std::uint64_t done;
  // Changes the folder as another program, or a restore, would.
  std::function<void(const fs::path& dir, const std::string& data)> change;
  bool resumes;
};

void run_cases(const fs::path& dir) {
  const std::string data = test::random_bytes(kSize, 3);
  const auto their_file = [](std::size_t length) {
    return [length](const fs::path& dir, const std::string&) {
      const fs::path part = dir / "video.mp4.kelp";
      fs::remove(part);
      std::ofstream(part, std::ios::binary) << std::string(length, 't');
    };
  };
  const Case cases[] = {
      {"untouched", 100u << 10, [](const fs::path&, const std::string&) {}, true},
      {"deleted, and a file of the same length made there", 100u << 10, their_file(kSize), false},
      {"deleted, and a small file made there", 100u << 10, their_file(22), false},
      {"the folder restored from a copy", 100u << 10,
       [](const fs::path& dir, const std::string&) {
         const std::string d = dir.string();
         ASSERT_EQ(std::system(("cp -a '" + d + "' '" + d + ".copy' && rm -rf '" + d + "' && mv '" + d + ".copy' '" +
                                d + "'")
                                   .c_str()),
                   0);
       },
       true},
      {"nothing done yet, and a file of the same length made there", 0, their_file(kSize), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directory(dir);
    leave_paused(dir, data, c.done);
    if (::testing::Test::HasFatalFailure()) return;
    c.change(dir, data);
    const fs::path part = dir / "video.mp4.kelp";
    const std::string before = test::read_file(part);
    JobPaths next = choose_paths(query(dir));
    if (c.resumes) {
      EXPECT_EQ(next.file_name, "video.mp4");
      ASSERT_TRUE(next.resume_from);
      EXPECT_EQ(next.resume_from->done.total(), c.done);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
          << "something beside the part file and its journal";
      continue;
    }
    EXPECT_FALSE(next.resume_from);
    EXPECT_EQ(next.file_name, "video (1).mp4");
    ASSERT_TRUE(fs::exists(part)) << "the other file was deleted";
    EXPECT_EQ(test::read_file(part), before);
  }
}

TEST_F(Folders, AJournalVouchesOnlyForBytesThePartFileShows) {
  SCOPED_TRACE("the test's folder");
  run_cases(tmp_.path() / "dl");
}

TEST_F(Folders, AJournalVouchesOnlyForBytesThePartFileShowsOnExt4WithoutBirthTimes) {
  if (!mounted_) GTEST_SKIP() << no_ext4_;
  const fs::path mnt = base_ / "mnt";
  ASSERT_FALSE(keeps_birth_times(mnt)) << "ext4 with 128-byte inodes keeps birth times here";
  run_cases(mnt / "dl");
}

}  // namespace
}  // namespace kelp::engine
