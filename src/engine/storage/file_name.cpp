/*
 * Derives a download's file name from its link and picks one that a folder does not hold yet.
 * name_from_path returns decoded text that may still hold slashes or control characters, so it
 * must pass through clean_name before it is joined to a folder; unique_name does no cleaning
 * itself. Nothing is reserved on disk: a name can be taken right after unique_name returns it, so
 * move_to_final renames without replacing and asks again.
 */
#include "engine/storage/file_name.hpp"

#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/text/ascii.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"

namespace kelp::engine {

namespace {

bool is_reserved_char(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_invisible_format(char32_t c) {
  // Zero-width characters, direction marks and overrides, and the byte order mark: unseen, they
  // could make two names look alike or show an extension out of order.
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void trim_dots_and_spaces_back(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

void trim_space(std::string& s) { s = std::string(base::trim_white_space(s)); }

bool is_device_name(std::string_view stem) {
  for (const std::string_view device : {"con", "prn", "aux", "nul"}) {
    if (base::ascii_iequals(stem, device)) return true;
  }
  // com1 to com9 and lpt1 to lpt9; the length test comes first, so stem[3] exists.
  return stem.size() == 4 && (base::ascii_istarts_with(stem, "com") || base::ascii_istarts_with(stem, "lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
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
  // Decoded only after the split, so an escaped slash does not cut the name: "/x/a%2Fb" gives
  // "a/b", which clean_name turns into "a_b".
  return base::decode_utf8_lossy(base::percent_decode(last));
}

std::string clean_name(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_step(text, pos);
    const char32_t c = step.code_point;
    pos += step.length;
    if (is_reserved_char(c)) {
      s.push_back('_');
    } else if (!is_invisible_format(c)) {
      base::append_utf8(s, c);
    }
  }
  trim_space(s);
  trim_dots_and_spaces_back(s);
  // Leading dots would hide the file; the space behind them goes next, so ". a" ends as "a".
  s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  trim_space(s);
  if (s.empty()) return std::string(kDefaultName);

  if (std::size_t dot = s.find('.'); dot != 0) {
    std::string_view stem = std::string_view(s).substr(0, dot);
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // The stem ends at the first dot, so "nul.tar.gz" becomes "_nul.tar.gz".
    if (is_device_name(stem)) s.insert(s.begin(), '_');
  }

  if (s.size() > kMaxNameBytes) {
    std::string suffix;
    if (std::size_t dot = s.rfind('.');
        dot != std::string::npos && dot != 0 && s.size() - dot - 1 <= kMaxKeptExtensionBytes) {
      suffix = s.substr(dot);
    }
    // With ".mp4" kept, 196 bytes remain for the rest; stepping back over continuation bytes only
    // shortens it, so the total stays within 200.
    std::size_t cut = kMaxNameBytes - suffix.size();
    // Back to the start of the character that the cut falls into.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    trim_dots_and_spaces_back(s);
    s += suffix;
  }
  return s;
}

std::string unique_name(const std::filesystem::path& folder, std::string_view name) {
  if (!path_exists(folder / std::string(name))) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  // "a.tar.gz" is numbered as "a.tar (1).gz"; a leading dot starts no extension, so ".env" gives
  // ".env (1)".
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
