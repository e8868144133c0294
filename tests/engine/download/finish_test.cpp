#include "engine/download/finish.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  write(part, "new");
  write(dir.path() / "report.pdf", "old");
  auto moved = move_to_final(part, dir.path(), "report.pdf");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, dir.path() / "report (1).pdf");
  EXPECT_EQ(read(*moved), "new");
  EXPECT_EQ(read(dir.path() / "report.pdf"), "old");
  EXPECT_FALSE(std::filesystem::exists(part));

  write(part, "third");
  moved = move_to_final(part, dir.path(), "report.pdf");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "report (2).pdf");
}

TEST(MoveToFinal, FailsWhenThePartFileIsGone) {
  test::TempDir dir;
  auto moved = move_to_final(dir.path() / "missing.kelp-part", dir.path(), "f.bin");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace kelp::engine
