/*
 * Checks how request headers are split into plain and secret ones, and how the secret ones become
 * text that opens only with a key kept in a folder. Sealing turns the pairs into a JSON array,
 * passes it through protect_bytes and encodes the result as base64; unsealing goes back the same
 * way. The key file appears with the first seal, so tests that damage a text or change permissions
 * seal something first. Some tests call protect_bytes directly to reach the layer between JSON and
 * base64.
 */
#include "engine/manager/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/base64.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

// Names match without regard to case and repeats are kept, so both "Cookie" and "cookie" land in
// the secret half, and each half keeps the request's relative order.
TEST(SecretHeaders, SplitKeepsOrder) {
  Headers in = {{"Cookie", "a=1"}, {"Referer", "https://x/"}, {"cookie", "b=2"}, {"Accept", "*/*"}};
  auto split = split_headers(in);
  EXPECT_EQ(split.plain, (Headers{{"Referer", "https://x/"}, {"Accept", "*/*"}}));
  EXPECT_EQ(split.secret, (Headers{{"Cookie", "a=1"}, {"cookie", "b=2"}}));
}

std::string decoded(std::string_view text) {
  auto bytes = base::base64_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}
using base::base64_encode;

class Sealing : public ::testing::Test {
 protected:
  // Must stay the first member: root_ is initialised from it and key_dir_ from root_, in
  // declaration order.
  test::TempDir tmp_{"kelp-seal"};
  const std::filesystem::path root_ = tmp_.path();
  const std::filesystem::path key_dir_ = root_ / "config" / "dev.kelp.app";
};

TEST_F(Sealing, RoundTripKeepsPairsAndOrder) {
  // The quote and backslash in the second value force JSON escaping, and the last value holds a
  // non-ASCII character.
  Headers secret = {{"Cookie", "a=1"}, {"cookie", "b=\"2\\\""}, {"Authorization", "Basic \u00e9"}};
  auto sealed = seal_headers(secret, key_dir_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(unseal_headers(*sealed, key_dir_), secret);

  // Layer 1 is the compact array of pairs, in request order.
  auto plain = protect_bytes(decoded(*sealed), SealDirection::Unseal, key_dir_);
  EXPECT_EQ(plain, R"([["Cookie","a=1"],["cookie","b=\"2\\\""],["Authorization","Basic )"
                   "\u00e9\"]]");
  // The clear text does not show through.
  EXPECT_EQ(sealed->find("a=1"), std::string::npos);
  // Two seals of the same pairs differ (fresh nonce), both open.
  auto again = seal_headers(secret, key_dir_);
  EXPECT_NE(again, sealed);
  EXPECT_EQ(unseal_headers(*again, key_dir_), secret);
}

TEST_F(Sealing, KeyFileIsPrivateAndOutsideTheStateFolder) {
  ASSERT_TRUE(seal_headers({{"Cookie", "x"}}, key_dir_).has_value());
  EXPECT_EQ(test::mode_of(key_dir_), 0700u);
  EXPECT_EQ(test::mode_of(key_dir_ / "seal.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key_dir_ / "seal.key"), 32u);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_dir_), {}), 1);
}

TEST_F(Sealing, DamagedTextsDoNotOpen) {
  auto sealed = *seal_headers({{"Cookie", "x"}}, key_dir_);
  EXPECT_FALSE(unseal_headers("not base64!", key_dir_).has_value());
  EXPECT_FALSE(unseal_headers("", key_dir_).has_value());
  std::string bytes = decoded(sealed);
  // Flips the lowest bit of one byte at a time and encodes again, so the base64 stays valid and
  // the refusal has to come from the layer below it.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(unseal_headers(base64_encode(flipped), key_dir_).has_value()) << i;
  }
  EXPECT_FALSE(unseal_headers(base64_encode(bytes.substr(0, bytes.size() - 1)), key_dir_).has_value());
  // Sealed JSON of another shape does not open as headers.
  auto wrong = protect_bytes(R"([["a","b","c"]])", SealDirection::Seal, key_dir_);
  // This text was sealed with the right key, so it is the three-element entry, not the decryption,
  // that gets it refused.
  EXPECT_FALSE(unseal_headers(base64_encode(*wrong), key_dir_).has_value());
  // Only the x after the closing bracket is at fault here; the next case shows that whitespace
  // between tokens and at the end is accepted.
  auto trailing = protect_bytes(R"( [ ["a" , "b"] ] x)", SealDirection::Seal, key_dir_);
  EXPECT_FALSE(unseal_headers(base64_encode(*trailing), key_dir_).has_value());
  auto spaced = protect_bytes(" [ [\"a\" , \"b\"] ]\n", SealDirection::Seal, key_dir_);
  EXPECT_EQ(unseal_headers(base64_encode(*spaced), key_dir_), (Headers{{"a", "b"}}));
}

TEST_F(Sealing, AnotherKeyCannotOpen) {
  auto sealed = *seal_headers({{"Cookie", "x"}}, key_dir_);
  auto other = root_ / "other" / "dev.kelp.app";
  EXPECT_FALSE(unseal_headers(sealed, other).has_value());
  EXPECT_FALSE(std::filesystem::exists(other / "seal.key"));  // unsealing creates no key
  // Gives the other folder a key of its own, so the next refusal comes from a key that doesn't
  // match rather than one that is absent.
  ASSERT_TRUE(seal_headers({{"Cookie", "y"}}, other).has_value());
  EXPECT_FALSE(unseal_headers(sealed, other).has_value());
}

TEST_F(Sealing, RefusesKeysOpenToOthers) {
  auto sealed = *seal_headers({{"Cookie", "x"}}, key_dir_);
  ASSERT_EQ(::chmod((key_dir_ / "seal.key").c_str(), 0644), 0);
  EXPECT_FALSE(unseal_headers(sealed, key_dir_).has_value());
  EXPECT_FALSE(seal_headers({{"Cookie", "x"}}, key_dir_).has_value());
  // Opening again after the mode is restored shows that the refusals left the key in place.
  ASSERT_EQ(::chmod((key_dir_ / "seal.key").c_str(), 0600), 0);
  EXPECT_TRUE(unseal_headers(sealed, key_dir_).has_value());

  // Our own folder open to others is made private again; another user's is
  // refused.
  ASSERT_EQ(::chmod(key_dir_.c_str(), 0755), 0);
  EXPECT_TRUE(unseal_headers(sealed, key_dir_).has_value());
  EXPECT_EQ(test::mode_of(key_dir_), 0700u);
  ASSERT_EQ(::chmod(key_dir_.c_str(), 0775), 0);
  EXPECT_TRUE(seal_headers({{"Cookie", "x"}}, key_dir_).has_value());
  EXPECT_EQ(test::mode_of(key_dir_), 0700u);
  // Changing the owner to another user needs root privileges, and the assertion ends the test
  // without them.
  ASSERT_EQ(::chown(key_dir_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(unseal_headers(sealed, key_dir_).has_value());
  // Ownership has to come back first, or the refusals below would not show that the link is the
  // cause.
  ASSERT_EQ(::chown(key_dir_.c_str(), ::geteuid(), ::getegid()), 0);

  // A key that is a symbolic link is refused.
  std::filesystem::rename(key_dir_ / "seal.key", key_dir_ / "real.key");
  std::filesystem::create_symlink(key_dir_ / "real.key", key_dir_ / "seal.key");
  EXPECT_FALSE(unseal_headers(sealed, key_dir_).has_value());
  EXPECT_FALSE(seal_headers({{"Cookie", "x"}}, key_dir_).has_value());
}

TEST_F(Sealing, DefaultKeyDirFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards saved only
  // tells whether the variable was set.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(default_key_dir(), root_ / "xdg" / "dev.kelp.app");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_NE(default_key_dir(), std::filesystem::path("relative/path/dev.kelp.app"));
  if (saved)
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kelp::engine
