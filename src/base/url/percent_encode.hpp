#pragma once
// The URL Standard's percent-encode sets and the byte-level encode step the
// parser and the host parser share; decoding is base/text/percent. Input is
// UTF-8: every byte at or above 0x80 belongs to every set, which
// percent-encodes a code point's UTF-8 bytes one by one exactly as the
// standard's "UTF-8 percent-encode" does.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelp::base::url_detail {

// Each set contains the one before it in its chain:
// C0Control < Fragment; C0Control < Query < SpecialQuery; Query < Path < Userinfo.
enum class EncodeSet : std::uint8_t {
  C0Control = 1 << 0,
  Fragment = 1 << 1,
  Query = 1 << 2,
  SpecialQuery = 1 << 3,
  Path = 1 << 4,
  Userinfo = 1 << 5,
};

namespace detail {
constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> t{};
  constexpr std::uint8_t c0 = 0x3f;  // every set
  constexpr std::uint8_t query_up = 0x04 | 0x08 | 0x10 | 0x20;
  constexpr std::uint8_t path_up = 0x10 | 0x20;
  for (int c = 0; c < 0x20; ++c) t[c] = c0;
  t[0x7f] = c0;
  auto add = [&](char ch, std::uint8_t bits) { t[static_cast<unsigned char>(ch)] |= bits; };
  for (char ch : {' ', '"', '<', '>'}) add(ch, 0x02 | query_up);
  add('`', 0x02 | path_up);
  add('#', query_up);
  add('\'', 0x08);
  for (char ch : {'?', '^', '{', '}'}) add(ch, path_up);
  for (char ch : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) add(ch, 0x20);
  return t;
}
inline constexpr std::array<std::uint8_t, 128> encode_table = make_encode_table();
}  // namespace detail

inline bool needs_encoding(unsigned char c, EncodeSet set) {
  return c >= 0x80 || (detail::encode_table[c] & static_cast<std::uint8_t>(set)) != 0;
}

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (needs_encoding(c, set)) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

}  // namespace kelp::base::url_detail
