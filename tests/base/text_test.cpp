#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace kelp::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Truncated sequences are one subpart each, whatever their length.
      {"a\xF0\x9F\x98"
       "b",
       "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},
      {"\xE2\x82\xE2\x82", repeat(kFffd, 2)},
      // Lone continuation bytes and bytes that never occur: one each.
      {"\x80\xBF", repeat(kFffd, 2)},
      {"\xC0\xAF", repeat(kFffd, 2)},          // overlong "/"
      {"\xE0\x80\xAF", repeat(kFffd, 3)},      // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", repeat(kFffd, 3)},      // surrogate U+D800
      {"\xF4\x90\x80\x80", repeat(kFffd, 4)},  // above U+10FFFF
      {"\xF5\x80", repeat(kFffd, 2)},
      {"\xFF", kFffd},
      // The byte that breaks a sequence starts the next one.
      {"\xE2\x82"
       "A",
       kFffd + "A"},
      {"\xF0\x9F\xC3\xA9", kFffd + "\xC3\xA9"},
      // The Unicode Standard's example of maximal subparts (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repeat(kFffd, 3) + "b" + kFffd + "c" + repeat(kFffd, 2) + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
  }
}

TEST(Utf8, BoundaryCodePointsAreValid) {
  for (const char* s : {"\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
                        "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(std::string(s));
  }
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

TEST(WhiteSpace, TrimsEveryWhiteSpaceCodePointFromBothEnds) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(std::size(white), 25u);
  std::string all;
  for (const char32_t cp : white) {
    std::string one;
    append_utf8(one, cp);
    EXPECT_TRUE(is_white_space(cp)) << std::hex << std::uint32_t{cp};
    EXPECT_EQ(trim_white_space(one + "x" + one), "x") << std::hex << std::uint32_t{cp};
    all += one;
  }
  EXPECT_EQ(trim_white_space(all + "a " + all + "b" + all), "a " + all + "b");
  EXPECT_EQ(trim_white_space(all), "");
}

TEST(WhiteSpace, KeepsLookAlikesAndIllFormedBytes) {
  // Zero-width space, BOM, Mongolian vowel separator and U+001C are not
  // White_Space; neither are the bytes of a broken sequence.
  for (const std::string s : {"\xE2\x80\x8Bx", "\xEF\xBB\xBFx", "\xE1\xA0\x8Ex", "\x1Cx", "\xA0x", "\x85x"}) {
    EXPECT_EQ(trim_white_space(s), s) << testing::PrintToString(s);
  }
  EXPECT_EQ(trim_white_space("x\xC2"), "x\xC2");
  EXPECT_EQ(trim_white_space("x\x80\x80"), "x\x80\x80");  // tail of U+2000 without its lead
  EXPECT_EQ(trim_white_space(""), "");
}

std::string bytes_text(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<none>");
}

TEST(Base64, EncodesWithCanonicalPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(bytes_text(base64_decode(encoded)), plain) << encoded;
  }
}

TEST(Base64, RejectsEveryNonCanonicalForm) {
  for (const char* text : {
           "Zg",        // missing padding
           "Zg=",       // short padding
           "Zm9v====",  // a group of padding only
           "Zh==",      // non-zero bits after the last byte
           "Zm9=",      // likewise for two bytes
           "Zg==Zg==",  // padding inside the text
           "Z===",      // one character cannot make a byte
           "Zm 9v",     // white space
           "Zm9v\n",
           "Zm-_",   // the URL-safe alphabet
           "Zm9v=",  // padding after a full group
           "=Zm9",
       }) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Percent, DecodesValidTriplesAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},  {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%", "%"},        {"%4", "%4"},
      {"a%zz", "a%zz"},  {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once only
      {"a+b", "a+b"},    {"%00", std::string(1, '\0')},
      {"%ff%", "\xFF%"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(bytes_text(hex_decode("000FaBff")), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(bytes_text(hex_decode("")), "");
  for (const char* bad : {"abc", "0g", "+1", " 00", "0x00"}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
}

// Only A-Z fold. The neighbours of the letters ('@' '[' '`' '{') and every byte
// above 0x7F stay as they are: UTF-8 lead bytes such as 0xC3 would turn into
// other characters under a Latin-1 or bit-masking fold.
TEST(Ascii, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Length: 10", "content-length: 10"},
      {"AZaz@[`{", "azaz@[`{"},
      {"ÃTÃ©", "ÃtÃ©"},  // "ÉTé": the É stays
      {"ÀÚÿ", "ÀÚÿ"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('[') == '[' && ascii_lower('\xC9') == '\xC9');
}

TEST(Ascii, ComparesAndMatchesPrefixesWithoutRegardToAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
    bool a_starts_with_b;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"ETag", "ETAG", true, true},
      {"Bearer abc", "bearer ", false, true},
      {"Bear", "bearer", false, false},  // shorter than the prefix
      {"abc", "", false, true},          // every text starts with nothing
      {"", "a", false, false},
      {"@", "`", false, false},  // 0x40 and 0x60: one bit apart, not letters
      {"[x", "{X", false, false},
      {"Ã", "Ã©", false, false},  // É and é: not folded
      {"aÃz", "AÃ", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " | " << c.a;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.a_starts_with_b) << c.a << " | " << c.b;
  }
}

}  // namespace
}  // namespace kelp::base
