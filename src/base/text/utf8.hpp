#pragma once
// UTF-8 checks and repair. Every text the program holds is UTF-8; bytes from
// outside (file names, adapter names, percent-decoded segments) pass through
// here before they become text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelp::base {

// One step of UTF-8 decoding at `pos` (which must be < s.size()).
// `length` is how many bytes were consumed: the whole sequence when `valid`,
// otherwise the maximal subpart of an ill-formed sequence (at least one byte),
// so that repeated steps split invalid input exactly as the WHATWG decoder does.
struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_step(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

// Replaces each maximal subpart of an ill-formed sequence with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelp::base
