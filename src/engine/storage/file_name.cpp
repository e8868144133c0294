#include "engine/storage/file_name.hpp"

#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"

namespace kelp::engine {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at the start of `s`; invalid or truncated
// sequences give U+FFFD for one byte.
char32_t decode_one(std::string_view s, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return kReplacement;
  if (s.size() < n) return kReplacement;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = n;
  return cp;
}

using base::append_utf8;

// Valid UTF-8 with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t len;
    append_utf8(out, decode_one(s, len));
    s.remove_prefix(len);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_reserved_char(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void trim_dots_and_spaces_back(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

void trim_space(std::string& s) { s = std::string(base::trim_white_space(s)); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_device_name(std::string_view stem) {
  std::string up;
  for (char c : stem) up.push_back(ascii_upper(c));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') {
    return true;
  }
  return false;
}

// A symbolic link holds its name whether or not its target exists: the final
// move, which never replaces, would refuse a dangling one for ever.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::optional<std::string> name_from_url(const base::Url& link) { return name_from_path(link.path()); }

std::optional<std::string> name_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  std::string_view last;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty()) last = seg;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty()) return std::nullopt;
  std::string bytes;
  bytes.reserve(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%' && i + 2 < last.size() && hex_value(last[i + 1]) >= 0 && hex_value(last[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(last[i + 1]) * 16 + hex_value(last[i + 2])));
      i += 2;
    } else {
      bytes.push_back(last[i]);
    }
  }
  return to_valid_utf8(bytes);
}

std::string clean_name(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  while (!text.empty()) {
    std::size_t len;
    char32_t c = decode_one(text, len);
    text.remove_prefix(len);
    if (is_reserved_char(c)) {
      s.push_back('_');
    } else if (!is_invisible_format(c)) {
      append_utf8(s, c);
    }
  }
  trim_space(s);
  trim_dots_and_spaces_back(s);
  s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  trim_space(s);
  if (s.empty()) return std::string(kDefaultName);

  if (std::size_t dot = s.find('.'); dot != 0) {
    std::string_view stem = std::string_view(s).substr(0, dot);
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (is_device_name(stem)) s.insert(s.begin(), '_');
  }

  if (s.size() > kMaxNameBytes) {
    std::string suffix;
    if (std::size_t dot = s.rfind('.'); dot != std::string::npos && dot != 0 &&
                                        s.size() - dot - 1 <= kMaxKeptExtensionBytes) {
      suffix = s.substr(dot);
    }
    std::size_t cut = kMaxNameBytes - suffix.size();
    // Back to the start of the character that the cut falls into.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    trim_dots_and_spaces_back(s);
    s += suffix;
  }
  return s;
}

bool is_taken(const std::filesystem::path& folder, const std::filesystem::path& path) {
  if (path_exists(path)) return true;
  if (!path.has_filename()) return false;
  std::string name = path.filename().string();
  if (to_valid_utf8(name) != name) return false;
  return path_exists(folder / (name + std::string(kPartSuffix)));
}

std::string unique_name(const std::filesystem::path& folder, std::string_view name) {
  if (!path_exists(folder / std::string(name))) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!path_exists(folder / candidate)) return candidate;
  }
  return fmt::format("{} ({}){}", stem, ::getpid(), ext);
}

}  // namespace kelp::engine
