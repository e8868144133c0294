/*
 * Checks the end of a download: which checksum it is held to, how its part file gets its final
 * name, and how a finish that was cut off is recognised later. The move tests put a part file and
 * sometimes a rival in a fresh temporary folder, call move_to_final, and look at both the path it
 * returns and what is left on disk. The FindFinished table instead writes a journal beside an
 * already moved file and asks find_finished whether the two belong together. That answer rests on
 * the part file's identity, which has to be read before the journal is written.
 */
#include "engine/storage/final_move.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using test::read_file;
using test::write_file;

// The request's checksum wins even when a published one is there too. The published text carries
// no algorithm and is taken as SHA-256, and with neither the result is empty, not a blank
// checksum.
TEST(ExpectedChecksum, RequestThenPublished) {
  const ChecksumSpec md5{std::string(32, 'a'), ChecksumAlgo::Md5};
  const std::string published(64, 'b');
  EXPECT_EQ(expected_checksum(md5, published), md5);
  EXPECT_EQ(expected_checksum(std::nullopt, published), (ChecksumSpec{published, ChecksumAlgo::Sha256}));
  EXPECT_EQ(expected_checksum(std::nullopt, std::nullopt), std::nullopt);
}

TEST(MoveToFinal, TakesTheNextFreeNameAndNeverOverwrites) {
  test::TempDir dir;
  const auto part = dir.path() / "report.pdf.kelp-part";
  write_file(part, "new");
  write_file(dir.path() / "report.pdf", "old");
  auto moved = move_to_final(part, dir.path(), "report.pdf");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, dir.path() / "report (1).pdf");
  EXPECT_EQ(read_file(*moved), "new");
  EXPECT_EQ(read_file(dir.path() / "report.pdf"), "old");
  EXPECT_FALSE(std::filesystem::exists(part));

  // The first move took the part file away, so a second download needs a new one under the same
  // path.
  write_file(part, "third");
  moved = move_to_final(part, dir.path(), "report.pdf");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "report (2).pdf");
}

// A check that follows links would call video.mp4 free, because its target does not exist, and a
// plain rename would then replace the link. The last expectation shows that nothing was written
// through the link either.
TEST(MoveToFinal, ADanglingSymbolicLinkTakesTheName) {
  test::TempDir dir;
  const auto part = dir.path() / "video.mp4.kelp";
  write_file(part, "data");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "video.mp4");
  auto moved = move_to_final(part, dir.path(), "video.mp4");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, dir.path() / "video (1).mp4");
  EXPECT_EQ(read_file(*moved), "data");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "video.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

// The finished file gets 0666 less the bits of the umask, whatever the part file had: mask 027
// gives 0640, and 077 gives 0600.
TEST(MoveToFinal, TheFinishedFileGetsTheModeOfANewFile) {
  test::TempDir dir;
  // The umask belongs to the whole process and can only be read by setting it, so the old value is
  // kept here to be put back after the loop.
  const mode_t saved = ::umask(022);
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}, {027, 0640}}) {
    ::umask(mask);
    const auto part = dir.path() / "f.bin.kelp";
    write_file(part, "data");
    // Forces the private mode of a real part file. Without it the file could already have the
    // wanted mode, and the check would prove nothing.
    ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
    auto moved = move_to_final(part, dir.path(), "f.bin");
    ASSERT_TRUE(moved) << moved.error().to_string();
    struct stat st{};
    // Looks at the returned path and not at f.bin: the folder is shared by all four passes, so
    // later ones end up under numbered names.
    ASSERT_EQ(::stat(moved->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want) << "umask " << mask;
  }
  ::umask(saved);
}

TEST(MoveToFinal, FailsWhenThePartFileIsGone) {
  test::TempDir dir;
  auto moved = move_to_final(dir.path() / "missing.kelp-part", dir.path(), "f.bin");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), ENOENT);
}

// The callback hears a name just before the move to it, and its success result lets the move go
// on. The taken a.bin is passed over without being told, so the list holds "a (1).bin" alone.
TEST(MoveToFinal, TellsEachNameBeforeItIsTried) {
  test::TempDir dir;
  const auto part = dir.path() / "a.bin.kelp";
  write_file(part, "new");
  write_file(dir.path() / "a.bin", "old");
  std::vector<std::filesystem::path> told;
  auto moved = move_to_final(part, dir.path(), "a.bin", [&](const std::filesystem::path& to) {
    told.push_back(to);
    // Before the move: the part file is still there, the name still free.
    EXPECT_TRUE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(to));
    return Result<void, IoError>{};
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(told, std::vector<std::filesystem::path>{dir.path() / "a (1).bin"});
}

// A finish cut off after its move and before its completion was recorded:
// only a journal of the asking item that names a final file which is there,
// whole, with its part file gone, is the download's own finished file.
TEST(FindFinished, OnlyItsOwnJournalNamingItsMovedWholeFile) {
  const std::string link = "https://example.com/big.bin";
  const std::optional<std::string> me = "k-1-100";
  // The first row is the one that is found. Each later row changes a single input of it, so a
  // wrong answer points at the condition that was not checked.
  struct Case {
    std::string what;
    std::optional<std::string> final_name;
    std::string link;
    std::uint64_t done;
    bool part_left;
    std::string final_bytes;  // empty: no final file
    std::optional<std::string> owner = "k-1-100";
    std::optional<std::string> asking = "k-1-100";
    bool found = false;
    bool replaced = false;  // another file of its size renamed over the final file
  };
  const Case cases[] = {
      {"moved, not recorded", "big (1).bin", link, 6, false, "abcdef", me, me, true},
      {"no final name (an older journal)", std::nullopt, link, 6, false, "abcdef"},
      {"another link", "big (1).bin", "https://example.com/other.bin", 6, false, "abcdef"},
      {"not all done", "big (1).bin", link, 5, false, "abcdef"},
      {"not moved yet", "big (1).bin", link, 6, true, "abcdef"},
      {"the final file is gone", "big (1).bin", link, 6, false, ""},
      {"the final file has another size", "big (1).bin", link, 6, false, "abc"},
      {"a name with a folder", "../big (1).bin", link, 6, false, "abcdef"},
      {"another item's", "big (1).bin", link, 6, false, "abcdef", "k-2-100"},
      {"nobody's (an older journal)", "big (1).bin", link, 6, false, "abcdef", std::nullopt},
      {"asked by a start without an owner", "big (1).bin", link, 6, false, "abcdef", me, std::nullopt},
      {"another file of its size in its place", "big (1).bin", link, 6, false, "abcdef", me, me, false, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Journal j;
    j.urls = {c.link};
    // Six is the length of "abcdef", so a row with 5 bytes done is one byte short, and "abc" has
    // the wrong size.
    j.size = 6;
    j.file_name = "big.bin";
    j.done.insert(0, c.done);
    j.final_name = c.final_name;
    j.owner = c.owner;
    const auto final_file = dir.path() / "big (1).bin";
    if (!c.final_bytes.empty()) {
      // The part file the journal was written for, moved into place.
      write_file(final_file, c.final_bytes);
      // A rename keeps the inode, so the identity read from the moved file is the one its part
      // file had.
      const int fd = ::open(final_file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      j.part_id = part_identity(fd);
      ::close(fd);
      if (c.replaced) {
        // The second file is made while the first still exists, so the two cannot share an inode
        // number. After the rename the name, size and bytes all agree, and only the identity tells
        // them apart.
        write_file(dir.path() / "theirs", c.final_bytes);
        std::filesystem::rename(dir.path() / "theirs", final_file);
      }
    }
    const auto journal = dir.path() / "big.bin.kelp-journal";
    ASSERT_TRUE(write_journal(journal, j));
    if (c.part_left) write_file(dir.path() / "big.bin.kelp", "abcdef");
    auto found = find_finished(dir.path(), link, c.asking);
    ASSERT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(found->path, dir.path() / "big (1).bin");
      EXPECT_EQ(found->size, 6u);
      EXPECT_EQ(found->journal, journal);
    }
  }
}

}  // namespace
}  // namespace kelp::engine
