// The pairing token file, HMAC signatures (checked against RFC 4231), the
// Origin rule and the system randomness with its fallback.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "bridge/system_random.hpp"
#include "bridge/token.hpp"
#include "support/temp_dir.hpp"

namespace kelp::bridge {
namespace {

// The decoded value is dereferenced without a check, so pass well-formed hex literals alone.
// Building the string from the iterator range keeps zero bytes, which a C-string conversion would
// cut at.
std::string bytes_of(std::string_view hex) {
  auto b = decode_hex(hex);
  return std::string(b->begin(), b->end());
}

TEST(Hmac, Rfc4231Vectors) {
  struct Vector {
    std::string key, data, mac;
  };
  // Keys of 4, 20 and 25 bytes fit into SHA-256's 64-byte block and are padded with zeros; the
  // 131-byte keys exceed it, and HMAC hashes those first. Together the rows take both key paths.
  const std::vector<Vector> vectors = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes_of("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    // Compared as text, so the tag has to come out as 64 lower-case digits. The check below could
    // not show that, since `verify_hmac` takes upper case as well.
    EXPECT_EQ(sign_hmac(v.key, v.data), v.mac);
    EXPECT_TRUE(verify_hmac(v.key, v.data, v.mac));
  }
}

TEST(Hmac, KeyIsTheTokenText) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  // Both spellings decode to the same 16 bytes. Differing tags therefore show that the characters
  // themselves are the key, so changing the case of a stored token would invalidate the signatures
  // made with it.
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(sign_hmac(lower, "m"), sign_hmac(lower, "m"));
  EXPECT_NE(sign_hmac(lower, "m"), sign_hmac(upper, "m"));
}

TEST(Hmac, VerifyTagForms) {
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string tag = sign_hmac(token, "body");
  std::string upper = tag;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string tag;
    bool ok;
  };
  // A good tag has 64 digits. Cutting to 62 or adding "00" still leaves whole bytes but the wrong
  // count, and `substr(1)` leaves an odd 63. The rows ending in "g" and in the two-byte "\xc3\xa9"
  // are 64 bytes long again, so the length cannot reject them and the digit check must. The last
  // row is well formed but signs another body. Blanks and tabs around a tag are tolerated.
  const std::vector<Case> cases = {
      {tag, true},
      {upper, true},
      {" \t" + tag + "\t ", true},
      {tag.substr(0, 62), false},
      {tag + "00", false},
      {tag.substr(1), false},
      {"", false},
      {tag.substr(0, 63) + "g", false},
      {tag.substr(0, 62) + "\xc3\xa9", false},
      {sign_hmac(token, "other"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_hmac(token, "body", c.tag), c.ok) << c.tag;
}

TEST(Origin, Rule) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The scheme must match exactly in lower case and be followed by at least one letter, digit or
  // hyphen, with upper-case letters allowed there. A slash, port, dot or underscore after it
  // refuses the whole origin. "null" is what browsers send for an opaque origin, and it is refused
  // like the empty string.
  const std::vector<Case> cases = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
      {"moz-extension://0f8a3c2e-1b2d-4e5f-9a8b-7c6d5e4f3a2b", true},
      {"chrome-extension://A-9", true},
      {"chrome-extension://", false},
      {"moz-extension://", false},
      {"chrome-extension://abc/", false},
      {"chrome-extension://abc:80", false},
      {"chrome-extension://a.b", false},
      {"chrome-extension://a_b", false},
      {"Chrome-extension://abc", false},
      {"http://abc", false},
      {"https://example.com", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.ok) << c.origin;
}

// The token of the state folder at `dir`, opened as the program opens it.
Result<std::string, IoError> load_token(const std::filesystem::path& dir) {
  // A failure to open the folder comes back as the same `IoError` that a failed token load gives,
  // so callers check one result for both steps.
  auto opened = engine::open_state_dir(dir);
  if (!opened) return opened.error();
  // The first star takes the value out of the result, the second the folder object it points to.
  // `opened` stays alive until the call has returned.
  return load_or_create_token(**opened);
}

// GoogleTest builds a new fixture object for each test, so no token carries over from one test to
// the next. The "state" folder is not made here: a test that plants a file in it has to create the
// folder first.
class TokenFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "state" / "bridge-token"; }
  std::filesystem::path state() const { return dir_ / "state"; }
  // An empty string passes too, which is why the callers check the size alongside it.
  static bool lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  test::TempDir dir_{"kelp-token"};
};

TEST_F(TokenFile, NewTokenIsWrittenPrivateAndReadBack) {
  // The state folder and its parents do not exist yet.
  auto deep = dir_ / "a" / "b" / "state";
  auto token = load_token(deep);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 48u);
  EXPECT_TRUE(lower_hex(*token));
  // Equality with the whole file means the token is stored bare, with no newline after it.
  EXPECT_EQ(test::read_file(deep / "bridge-token"), *token);
  EXPECT_EQ(test::mode_of(deep / "bridge-token"), 0600u);
  auto again = load_token(deep);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *token);
  // Another folder gets a token of its own. 48 hex digits stand for 24 bytes, so two random tokens
  // being equal by chance can be ruled out.
  EXPECT_NE(*load_token(dir_ / "other"), *token);
}

TEST_F(TokenFile, ContentsKeptOrReplaced) {
  // Mixed case on purpose: a kept token must come back with its letters as they were, because the
  // signature key is the text.
  const std::string t32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string name, content;
    std::optional<std::string> kept;  // the token returned without rewriting; nullopt: replaced
  };
  // White space around the token is trimmed, including the Unicode blanks U+3000, U+00A0 and
  // U+2028, and what is left must be hex digits, at least 32 of them: 32 are kept, 31 are
  // replaced. A byte order mark is not white space, so it spoils the content, as do a blank in the
  // middle and a byte that is not UTF-8. The forty "g" are long enough and fail on the digits
  // alone.
  const std::vector<Case> cases = {
      {"crlf", t32 + "\r\n", t32},
      {"unicode_spaces", "\xe3\x80\x80\xc2\xa0 " + t32 + "\xe2\x80\xa8\t", t32},
      {"exactly_32", t32, t32},
      {"upper_64", std::string(64, 'F'), std::string(64, 'F')},
      {"31_digits", t32.substr(1), std::nullopt},
      {"byte_order_mark", "\xef\xbb\xbf" + t32, std::nullopt},
      {"blank_inside", t32.substr(0, 16) + " " + t32.substr(16), std::nullopt},
      {"not_utf8", t32 + "\xff", std::nullopt},
      {"not_hex", std::string(40, 'g'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder. From the second row on this call finds it in place, and the write
    // below replaces what the previous row left.
    std::filesystem::create_directories(state());
    test::write_file(file(), c.content);
    auto token = load_token(state());
    ASSERT_TRUE(token.has_value());
    if (c.kept) {
      EXPECT_EQ(*token, *c.kept);
      // The comparison is with the raw content, so trimming shows in the returned token while the
      // blanks stay in the file.
      EXPECT_EQ(test::read_file(file()), c.content);  // not rewritten
    } else {
      EXPECT_EQ(token->size(), 48u);
      EXPECT_TRUE(lower_hex(*token));
      EXPECT_EQ(test::read_file(file()), *token);
    }
  }
}

TEST_F(TokenFile, ExistingFileOpenToOthersIsMadePrivate) {
  std::filesystem::create_directories(state());
  const std::string t = std::string(48, 'a');
  test::write_file(file(), t);
  // The mode is set explicitly because the one a new file gets depends on the umask of the
  // process.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  // Wide permissions do not cost the token its validity: the same 48 characters come back and just
  // the mode is narrowed, so existing pairings keep working.
  EXPECT_EQ(*load_token(state()), t);
  EXPECT_EQ(test::mode_of(file()), 0600u);
}

TEST_F(TokenFile, SymbolicLinkIsReplacedNeverFollowed) {
  // A link to a spoiled file, to a valid token, and to nothing: each gives way
  // to a new private file, and what it pointed to stays as it was.
  const auto target = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::optional<std::string> target_content;
  };
  for (const Case& c : {Case{"spoiled", "keep"}, Case{"valid", std::string(48, 'b')}, Case{"dangling", {}}}) {
    SCOPED_TRACE(c.name);
    // `remove_all` deletes the link itself and not what it points to, so the target needs a
    // removal of its own. Without it the dangling case would find the file left by the case
    // before.
    std::filesystem::remove_all(state());
    std::filesystem::remove(target);
    std::filesystem::create_directories(state());
    if (c.target_content) test::write_file(target, *c.target_content);
    std::filesystem::create_symlink(target, file());
    auto token = load_token(state());
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(token->size(), 48u);
    // Matters for the "valid" case: the token behind the link would pass the content check, so
    // getting a different one proves that the link was not read through.
    EXPECT_NE(*token, std::string(48, 'b'));
    // `symlink_status` looks at the directory entry itself. Plain `status` would follow a link and
    // report a regular file even if the link were still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
    EXPECT_EQ(test::read_file(file()), *token);
    EXPECT_EQ(test::mode_of(file()), 0600u);
    if (c.target_content) {
      EXPECT_EQ(test::read_file(target), *c.target_content);
    } else {
      // Opening a dangling link for writing with creation allowed would make the target, so its
      // absence shows that nothing was written through the link.
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_EQ(*load_token(state()), *token) << "the next start reads it back";
  }
}

TEST_F(TokenFile, AnotherOwnersFileIsReplacedUntouched) {
  // As an unprivileged user: the token file belongs to someone else (root
  // here), readable but not ours to narrow, or not readable at all.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another owner's file";
  constexpr uid_t kNobody = 65534;
  // With 0644 the child can read the token but may not chmod a file of root's; with 0600 it cannot
  // even read it.
  for (mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(state());
    std::filesystem::create_directories(state());
    // The folder goes to the unprivileged user while the file in it stays root's. Replacing a
    // directory entry takes write permission on the folder, not on the file, so the child is able
    // to put its own file there.
    ASSERT_EQ(::chown(state().c_str(), kNobody, kNobody), 0);
    const std::string theirs(48, 'c');
    test::write_file(file(), theirs);
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    // A second name for their file, to see that its content is untouched.
    std::filesystem::remove(dir_ / "their-copy");
    // Both names lead to the same inode. Writing or chmod in place would show through the copy,
    // whereas a replaced entry leaves the old inode unchanged under this name.
    std::filesystem::create_hard_link(file(), dir_ / "their-copy");

    // Identity is dropped in a child process so that the parent remains root and can inspect the
    // files afterwards and go on to the next mode.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group ids go first, since without root's user id the process may no longer change
      // them. Exit code 2 keeps a failed switch apart from a wrong token, which gives 1.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
      auto token = load_token(state());
      // `_exit` skips destructors, exit handlers and stdio flushing, so the child neither runs the
      // fixture's clean-up nor prints output buffered before the fork. Expectations failing in the
      // child would not reach the parent, hence the verdict in the exit code.
      _exit(token && token->size() == 48 && *token != theirs ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st{};
    // `lstat` does not follow links, so owner and mode are those of the entry itself. The new
    // owner proves that the child created this file.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(test::read_file(file()), theirs);
    EXPECT_EQ(test::read_file(dir_ / "their-copy"), theirs);
    EXPECT_EQ(test::mode_of(dir_ / "their-copy"), static_cast<unsigned>(mode));
  }
}

TEST(SystemRandom, RetriesInterruptsAndShortReadsThenFallsBack) {
  std::vector<std::uint8_t> out(24, 0);
  int calls = 0;
  auto r = detail::fill_random_with(
      out,
      [&](std::uint8_t* data, std::size_t size, int& err) -> long {
        ++calls;
        if (calls == 1) {
          err = EINTR;
          return -1;
        }
        const std::size_t n = std::min<std::size_t>(size, 5);  // short reads
        // The bytes are filled with the number of the call, so the buffer records which read wrote
        // which part.
        std::fill(data, data + n, static_cast<std::uint8_t>(calls));
        return static_cast<long>(n);
      },
      [](std::span<std::uint8_t>) { return false; });
  // The fallback given above returns false, so success has to come from the reads alone.
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(calls, 6);  // one interrupt, then 5 + 5 + 5 + 5 + 4 bytes
  // The last byte was written by the sixth call, so the reads moved forward through the buffer
  // instead of starting over at its front.
  EXPECT_EQ(out.back(), 6);

  bool fell_back = false;
  auto unsupported = [](std::uint8_t*, std::size_t, int& err) -> long {
    err = ENOSYS;
    return -1;
  };
  EXPECT_TRUE(detail::fill_random_with(out, unsupported, [&](std::span<std::uint8_t> s) {
                // ENOSYS is not retried. The fallback is handed the whole 24-byte buffer, and its
                // return value decides whether the call succeeds.
                fell_back = s.size() == 24;
                return true;
              }).has_value());
  EXPECT_TRUE(fell_back);

  auto none = detail::fill_random_with(out, unsupported, [](std::span<std::uint8_t>) { return false; });
  ASSERT_TRUE(none.has_error());
  EXPECT_EQ(none.error(), "no system randomness");

  // The real source this time. Two 24-byte draws match with a chance of 1 in 2^192, so equal
  // buffers would mean that nothing was filled in.
  std::vector<std::uint8_t> a(24), b(24);
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelp::bridge
