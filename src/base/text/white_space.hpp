#pragma once
// Trimming by the Unicode White_Space property (25 code points: the ASCII
// controls 9 to 13 and space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000). Links, checksums and small
// setting files are trimmed this way, not only of ASCII blanks.

#include <string_view>

namespace kelp::base {

bool is_white_space(char32_t cp);

// Removes White_Space characters from both ends of UTF-8 text. Trimming stops
// at the first byte that does not start (or end) a well-formed white-space
// character, so ill-formed bytes are never removed.
std::string_view trim_white_space(std::string_view s);

}  // namespace kelp::base
