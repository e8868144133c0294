// A journal vouches for its done bytes only where the part file can be shown
// to hold them, on every disk: the test's own folder, and ext4 made with
// 128-byte inodes, which keeps no birth times and gives a freed inode number
// to the next file made, so that an inode number tells nothing. Another
// file under the part file's name is never resumed into or deleted; the
// same bytes under new inodes (a folder restored from a copy) are the same
// download.
//
// The ext4 case needs root, a loop device and mkfs.ext4 (support/ext4_loop);
// it is skipped with a message without them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"
#include "support/bytes.hpp"
#include "support/ext4_loop.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 256u << 10;
const std::string kLink = "https://example.com/video.mp4";

class PartEvidence : public ::testing::Test {
 protected:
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

// How the download was left: paused with `done` bytes done, or as a kill
// leaves one stream (nothing done, its written bytes as evidence).
struct Left {
  std::uint64_t done = 0;
  bool one_stream = false;
};

// The download as its job leaves it: the part file holds `data`, and the
// journal names its done bytes with the evidence read from the job's own file.
void leave(const fs::path& dir, const std::string& data, Left left) {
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
  if (left.done > 0) j.done.insert(0, left.done);
  j.owner = "k-1";
  j.part_id = p.part_id;
  const base::UniqueFd file = p.claim.reopen();
  ASSERT_TRUE(file);
  RangeSet written;
  written.insert(0, data.size());
  add_evidence(j, file.get(), left.one_stream ? written : j.done);
  ASSERT_TRUE(write_journal(p.journal, j));
}

enum class Then : std::uint8_t {
  Resumes,                // from its journal, under its own name
  StartsOverInItsPlace,   // its own part file cleared, under its own name
  StartsOverBesideTheirs  // the file there left as it was, under another name
};

struct Case {
  const char* what;
  Left left;
  // Changes the folder as another program, or a restore, would.
  std::function<void(const fs::path& dir)> change;
  Then then;
};

void run_cases(const fs::path& dir) {
  const std::string data = test::random_bytes(kSize, 3);
  const auto their_file = [](std::size_t length) {
    return [length](const fs::path& dir) {
      const fs::path part = dir / "video.mp4.kelp";
      fs::remove(part);
      std::ofstream(part, std::ios::binary) << std::string(length, 't');
    };
  };
  const auto untouched = [](const fs::path&) {};
  const auto restored_from_a_copy = [](const fs::path& dir) {
    const std::string d = dir.string();
    ASSERT_EQ(
        std::system(
            ("cp -a '" + d + "' '" + d + ".copy' && rm -rf '" + d + "' && mv '" + d + ".copy' '" + d + "'").c_str()),
        0);
  };
  const Left paused{.done = 100u << 10};
  const Left one_stream{.one_stream = true};
  const Case cases[] = {
      {"untouched", paused, untouched, Then::Resumes},
      {"deleted, and a file of the same length made there", paused, their_file(kSize), Then::StartsOverBesideTheirs},
      {"deleted, and a small file made there", paused, their_file(22), Then::StartsOverBesideTheirs},
      {"the folder restored from a copy", paused, restored_from_a_copy, Then::Resumes},
      {"nothing done yet, and a file of the same length made there",
       {},
       their_file(kSize),
       Then::StartsOverBesideTheirs},
      {"one stream cut off", one_stream, untouched, Then::StartsOverInItsPlace},
      {"one stream cut off, the folder restored from a copy", one_stream, restored_from_a_copy,
       Then::StartsOverInItsPlace},
      {"one stream cut off, and a file of the same length made there", one_stream, their_file(kSize),
       Then::StartsOverBesideTheirs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directory(dir);
    leave(dir, data, c.left);
    if (::testing::Test::HasFatalFailure()) return;
    c.change(dir);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path part = dir / "video.mp4.kelp";
    const std::string before = test::read_file(part);
    PathQuery q = query(dir);
    q.accepts_ranges = !c.left.one_stream;
    JobPaths next = choose_paths(q);
    switch (c.then) {
      case Then::Resumes:
        EXPECT_EQ(next.file_name, "video.mp4");
        ASSERT_TRUE(next.resume_from);
        EXPECT_EQ(next.resume_from->done.total(), c.left.done);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
            << "something beside the part file and its journal";
        break;
      case Then::StartsOverInItsPlace:
        EXPECT_FALSE(next.resume_from);
        EXPECT_EQ(next.file_name, "video.mp4");
        EXPECT_EQ(fs::file_size(part), 0u) << "not a part file of its own";
        EXPECT_FALSE(fs::exists(dir / "video.mp4.kelp-journal"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << "something beside the new part file";
        break;
      case Then::StartsOverBesideTheirs:
        EXPECT_FALSE(next.resume_from);
        EXPECT_EQ(next.file_name, "video (1).mp4");
        ASSERT_TRUE(fs::exists(part)) << "the other file was deleted";
        EXPECT_EQ(test::read_file(part), before);
        break;
    }
  }
}

TEST_F(PartEvidence, AJournalVouchesOnlyForBytesThePartFileShows) {
  SCOPED_TRACE("the test's folder");
  run_cases(tmp_.path() / "dl");
}

TEST_F(PartEvidence, AJournalVouchesOnlyForBytesThePartFileShowsOnExt4WithoutBirthTimes) {
  const test::Ext4WithoutBirthTimes& ext4 = test::ext4_without_birth_times();
  if (ext4.path.empty()) GTEST_SKIP() << ext4.why_not;
  ASSERT_FALSE(test::keeps_birth_times(ext4.path)) << "ext4 with 128-byte inodes keeps birth times here";
  run_cases(ext4.path / "dl");
}

}  // namespace
}  // namespace kelp::engine
