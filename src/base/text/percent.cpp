/*
 * Decodes in a single pass that never rereads its output, so "%2541" becomes "%41", not "A".
 */
#include "base/text/percent.hpp"

#include "base/text/hex.hpp"

namespace kelp::base {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A "%4" at the end has no second digit and is copied.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_digit_value(input[i + 1]);
      const int lo = hex_digit_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // The loop's own ++i passes the third character.
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace kelp::base
