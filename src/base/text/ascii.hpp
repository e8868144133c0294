#pragma once
// ASCII case folding for protocol text: header names, schemes, tokens, hex
// digits. Only A-Z change; every other byte (UTF-8 included) is left as it
// is, so these never depend on the locale.

#include <string>
#include <string_view>

namespace kelp::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);

// Equal once A-Z are folded to a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` starts with `prefix`, A-Z folded.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace kelp::base
