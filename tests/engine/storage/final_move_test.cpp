#include "engine/storage/final_move.hpp"


#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using test::read_file;
using test::write_file;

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

  write_file(part, "third");
  moved = move_to_final(part, dir.path(), "report.pdf");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "report (2).pdf");
}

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

TEST(MoveToFinal, TheFinishedFileGetsTheModeOfANewFile) {
  test::TempDir dir;
  const mode_t saved = ::umask(022);
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}, {027, 0640}}) {
    ::umask(mask);
    const auto part = dir.path() / "f.bin.kelp";
    write_file(part, "data");
    ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
    auto moved = move_to_final(part, dir.path(), "f.bin");
    ASSERT_TRUE(moved) << moved.error().to_string();
    struct stat st {};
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

}  // namespace
}  // namespace kelp::engine
