/*
 * Checks how a checksum typed by a user is parsed and how a file on disk is hashed. The parser is
 * run over a table that pairs each input with the expected spec, or with nullopt for a refusal.
 * The file tests write into a temporary folder and compare verify_file's lower-case hex digest
 * with known values.
 */
#include "engine/storage/checksum.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

const std::string kSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ParseChecksum, Table) {
  struct Case {
    std::string text;
    std::optional<ChecksumSpec> want;
  };
  // Without a name the length picks the algorithm: 32 hex digits give Md5 and 40 give Sha1. With a
  // name, its case and dashes are ignored, but it must agree with the length. Accepted digests
  // come back in lower case.
  const Case cases[] = {
      {" \tSHA-256 = " + upper(kSha256) + "\n", ChecksumSpec{kSha256, ChecksumAlgo::Sha256}},
      {kSha1, ChecksumSpec{kSha1, ChecksumAlgo::Sha1}},
      {kMd5, ChecksumSpec{kMd5, ChecksumAlgo::Md5}},
      {"md5:" + kMd5, ChecksumSpec{kMd5, ChecksumAlgo::Md5}},
      {"Sha1=" + upper(kSha1), ChecksumSpec{kSha1, ChecksumAlgo::Sha1}},
      {"s-h-a-2-5-6:" + kSha256, ChecksumSpec{kSha256, ChecksumAlgo::Sha256}},
      // No-break space and ideographic space are white space too.
      {"\u00a0sha256:\u3000" + kSha256 + "\u2003", ChecksumSpec{kSha256, ChecksumAlgo::Sha256}},
      {kSha1 + "abcdefab", std::nullopt},  // 48 digits
      {"sha1:" + kMd5, std::nullopt},      // name disagrees with the length
      {":" + kMd5, std::nullopt},          // a separator needs a name
      {"md5:" + kMd5.substr(0, 31) + "g", std::nullopt},
      {"md5=" + kMd5.substr(0, 10) + ":" + kMd5.substr(10), std::nullopt},  // splits at '=' only
      {"sha512:" + kSha256, std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"md5:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_checksum(c.text), c.want) << c.text;
  }
}

class VerifyFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    test::write_file(p, content);
    return p;
  }
  // Must stay above dir_, which is initialized from it.
  test::TempDir tmp_{"kelp-hash"};
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(VerifyFile, EmptyFileGivesDigestsOfEmptyInput) {
  auto p = write("empty", "");
  EXPECT_EQ(*verify_file(p, ChecksumAlgo::Sha256), kSha256);
  EXPECT_EQ(*verify_file(p, ChecksumAlgo::Sha1), kSha1);
  EXPECT_EQ(*verify_file(p, ChecksumAlgo::Md5), kMd5);
}

TEST_F(VerifyFile, HashesEveryBufferOfALargeFile) {
  // 3 MiB + 5 bytes of 'a': the digest differs from that of the first MiB.
  auto big = write("big", std::string((3u << 20) + 5, 'a'));
  // Hashing just the first 1 MiB of the big file would give this digest, so equality would mean
  // the rest was skipped.
  auto first = write("first", std::string(1u << 20, 'a'));
  auto d_big = *verify_file(big, ChecksumAlgo::Sha256);
  EXPECT_NE(d_big, *verify_file(first, ChecksumAlgo::Sha256));
  // SHA-256 is 32 bytes, two hex digits for each.
  EXPECT_EQ(d_big.size(), 64u);
  EXPECT_EQ(*verify_file(write("abc", "abc"), ChecksumAlgo::Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(VerifyFile, MissingOrUnreadableFileFails) {
  EXPECT_TRUE(verify_file(dir_ / "absent", ChecksumAlgo::Md5).has_error());
  EXPECT_TRUE(verify_file(dir_, ChecksumAlgo::Md5).has_error());  // a folder cannot be read
}

}  // namespace
}  // namespace kelp::engine
