#include "base/text/white_space.hpp"

#include "base/text/utf8.hpp"

namespace kelp::base {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const Utf8Step step = decode_utf8_step(s, 0);
    if (!step.valid || !is_white_space(step.code_point)) break;
    s.remove_prefix(step.length);
  }
  // White-space characters are at most three bytes long. A suffix that decodes
  // as one whole character is that character: lead bytes never double as
  // continuation bytes, so the suffix cannot be the tail of a longer sequence.
  while (!s.empty()) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const std::size_t start = s.size() - len;
      const Utf8Step step = decode_utf8_step(s, start);
      if (step.valid && step.length == len && is_white_space(step.code_point)) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

}  // namespace kelp::base
