/*
 * Parses a link, alone or against a base, with the URL Standard's state machine, and answers
 * questions about the result. Url::parse trims and repairs the input, then walks it byte by byte
 * while the states fill a UrlBuilder, copying from the base the parts a relative link leaves out.
 * UrlBuilder::build then writes everything once into a single string and records where each part
 * lies. The accessors only cut views by those offsets, so the offsets and the string must be
 * produced together.
 */
#include "base/url/url.hpp"

#include <cstddef>
#include <cstdint>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/url/host.hpp"
#include "base/url/percent_encode.hpp"

namespace kelp::base {

using url_detail::append_encoded;
using url_detail::EncodeSet;

namespace {

// Bytes are handled as 0 to 255, so -1 can never be mistaken for input. The character tests below
// take int so that they can be given this value and answer false.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Schemes without an entry, "file" among them, have no default, so a port given for them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Accepts "C|" as well as "C:". The path state rewrites the first form to the second, which is why
// the normalised check below is enough for paths already stored.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must fill a whole segment: "C|/x" and "C|" count, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Escaped dots count as dots. The path encode set leaves '%' alone, so "%2e" arrives here just as
// it was written in the link.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

UrlError fail(std::string_view message) { return UrlError{message}; }

}  // namespace

// The URL record while it is being parsed. The path is kept serialised
// ("/a/b" is the list « a, b », "" the empty list), so appending a segment
// and shortening the path are both proportional to the segment alone.
struct UrlBuilder {
  std::string scheme;
  std::string username;
  std::string password;
  // No value means the URL has no authority at all, while an empty string is a host that is
  // present but empty. build() writes "//" for the second and not for the first.
  std::optional<std::string> host;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Cached answer of is_special_scheme for the current scheme. Change the scheme through
  // set_scheme, or the two drift apart and backslashes, empty hosts and query encoding follow the
  // wrong rules.
  bool is_special = false;

  bool special() const { return is_special; }
  void set_scheme(std::string_view s) {
    scheme = std::string(s);
    is_special = is_special_scheme(scheme);
  }

  void set_host(url_detail::ParsedHost h) {
    host_kind = h.kind;
    host = std::move(h.serialized);
  }
  void set_empty_host() {
    host_kind = HostKind::Empty;
    host = std::string();
  }
  void copy_host_from(const Url& base) {
    host_kind = base.host_kind();
    if (auto h = base.host())
      host = std::string(*h);
    else
      host.reset();
  }
  void copy_authority_from(const Url& base) {
    username = std::string(base.username());
    password = std::string(base.password());
    copy_host_from(base);
    port = base.port();
  }
  // The flag has to travel with the text: an opaque path is not a list of segments, and build()
  // and path_segments() treat it differently.
  void copy_path_from(const Url& base) {
    path = std::string(base.path());
    opaque_path = base.has_opaque_path();
  }
  void copy_query_from(const Url& base) {
    if (auto q = base.query())
      query = std::string(*q);
    else
      query.reset();
  }

  void shorten_path() {
    // A file URL's lone drive letter ("/C:") stays: ".." cannot climb above it.
    if (scheme == "file" && path.size() == 3 && is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
      return;
    // Cuts at the last slash, so "/a/b" becomes "/a" and "/a" becomes "". An empty path has no
    // slash and stays empty, which keeps ".." from climbing above the root.
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }
  std::string_view first_segment() const {
    if (path.empty()) return {};
    std::string_view rest = std::string_view(path).substr(1);
    return rest.substr(0, rest.find('/'));
  }

  Result<Url, UrlError> build() &&;
};

Result<Url, UrlError> UrlBuilder::build() && {
  Url url;
  // An upper bound on the final length: 2 covers a possible "/.", and with a host there are 2 for
  // "//", 2 for ':' and '@' around the credentials, and 6 for a port such as ":65535". Because it
  // is checked before anything is written, every offset taken below fits in 32 bits. The check in
  // parse() cannot replace it, since percent-encoding makes text longer.
  std::size_t size = scheme.size() + 1 + path.size() + 2;
  if (host) size += 2 + username.size() + password.size() + 2 + host->size() + 6;
  if (query) size += 1 + query->size();
  if (fragment) size += 1 + fragment->size();
  if (size >= UINT32_MAX) return fail(url_errors::too_long);

  std::string& out = url.href_;
  out.reserve(size);
  auto pos = [&] { return static_cast<std::uint32_t>(out.size()); };
  out += scheme;
  url.scheme_end_ = pos();
  out += ':';
  // All four start at the same place, so a URL without credentials yields empty views instead of
  // unset offsets.
  url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = pos();
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      url.username_begin_ = pos();
      out += username;
      url.username_end_ = pos();
      if (!password.empty()) {
        out += ':';
        url.password_begin_ = pos();
        out += password;
        url.password_end_ = pos();
      } else {
        // With a user name but no password the ':' is left out, and the password becomes an empty
        // range just before the '@'.
        url.password_begin_ = url.password_end_ = pos();
      }
      out += '@';
    }
    url.host_begin_ = pos();
    out += *host;
    url.host_end_ = pos();
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without "/." the empty first segment would read back as an authority.
    out += "/.";
  }
  // Taken after the optional "/.", so that guard is in the string but outside the path. Example:
  // "web:/.//x" is parsed to the path "//x" and written back as "web:/.//x".
  url.path_begin_ = pos();
  out += path;
  url.path_end_ = pos();
  if (query) {
    out += '?';
    url.query_begin_ = pos();
    out += *query;
  }
  if (fragment) {
    out += '#';
    url.fragment_begin_ = pos();
    out += *fragment;
  }
  url.port_ = port;
  // A kind left in the builder must not outlive a missing host, so it counts only when a host is
  // present.
  url.host_kind_ = host ? host_kind : HostKind::None;
  url.special_ = special();
  url.opaque_path_ = opaque_path;
  return url;
}

std::optional<std::string_view> Url::host() const {
  if (host_begin_ == npos) return std::nullopt;
  return view(host_begin_, host_end_);
}

// An opaque path has no segments, so its list is empty, as is that of an empty path. "/" gives one
// empty segment, and "/a/" gives "a" and an empty one.
std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> out;
  if (opaque_path_) return out;
  std::string_view p = path();
  while (!p.empty()) {
    p.remove_prefix(1);  // the '/' before each segment
    std::size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash);
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == npos) return std::nullopt;
  // fragment_begin_ points just past the '#', so one less ends the query before it. In "a:b?q#f"
  // the query begins at 4 and the fragment at 6, so the query is [4, 5).
  std::uint32_t end = fragment_begin_ == npos ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_ - 1;
  return view(query_begin_, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == npos) return std::nullopt;
  return view(fragment_begin_, static_cast<std::uint32_t>(href_.size()));
}

Result<Url, UrlError> Url::parse(std::string_view raw, const Url* base) {
  // Offsets are 32-bit; the length check comes before any byte is read.
  if (raw.size() >= UINT32_MAX) return fail(url_errors::too_long);

  // Covers every byte from 0x00 to 0x20, but only at the two ends; a space inside the link is left
  // to the states.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);

  // Most links are plain ASCII without tabs or newlines and are parsed in
  // place; the others get one cleaned copy.
  std::string owned;
  std::string_view in = raw;
  bool clean = true;
  for (char c : raw) {
    if (c == '\t' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) >= 0x80) {
      clean = false;
      break;
    }
  }
  if (!clean) {
    // Tabs and newlines go before the UTF-8 repair, so a character split by a line break is joined
    // again: C3 0A A9 becomes C3 A9 and decodes as U+00E9. In the other order both halves would
    // turn into U+FFFD.
    std::string no_tabs;
    no_tabs.reserve(raw.size());
    for (char c : raw)
      if (c != '\t' && c != '\n' && c != '\r') no_tabs += c;
    owned = decode_utf8_lossy(no_tabs);
    in = owned;
  }

  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  UrlBuilder url;
  State state = State::SchemeStart;
  // Signed, because p is set to -1 when a state wants the first byte to be read again.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  std::ptrdiff_t p = 0;
  // The buffer of the scheme, authority, host, port and file host states is
  // always a run of the input: [buf_begin, p). The path state keeps its own.
  std::ptrdiff_t buf_begin = 0;
  // Needs storage of its own because it holds the segment already percent-encoded, which need not
  // match any run of the input.
  std::string path_buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;

  auto ch = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
    return i + 1 < n ? in.substr(static_cast<std::size_t>(i + 1)) : std::string_view();
  };
  auto from = [&](std::ptrdiff_t i) -> std::string_view {
    return i < n ? in.substr(static_cast<std::size_t>(i)) : std::string_view();
  };
  auto buffer = [&]() {
    return in.substr(static_cast<std::size_t>(buf_begin), static_cast<std::size_t>(p - buf_begin));
  };

  // Each turn hands one byte to the current state, and ++p consumes it. A state that only decides
  // where to go steps back with --p, so the next state sees the same byte. The end of input is
  // handed over as kEof in the same way, which lets the last state finish its part.
  for (;; ++p) {
    const int c = ch(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buf_begin = p;
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          // collected in place; lower-cased when the scheme is complete
        } else if (c == ':') {
          {
            std::string scheme;
            for (char s : buffer()) scheme += ascii_lower(s);
            url.set_scheme(scheme);
          }
          // Tested first because "file" is special too, but has its own states for hosts and drive
          // letters.
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme() == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // With no slash after the colon, as in "mailto:x", the rest is one opaque string
            // without host or segments.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          state = State::NoScheme;
          // The run was not a scheme after all, as in "img/a.png". Nothing has been stored in url
          // yet, so the restart begins clean.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // Past this test base is not null, and the relative states rely on that when they
        // dereference it. A base with an opaque path has no segments to resolve against, so only a
        // link starting with '#' can use it.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return fail(url_errors::relative_without_base);
        if (base->has_opaque_path() && c == '#') {
          url.set_scheme(base->scheme());
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme() != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && ch(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
          buf_begin = p + 1;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.set_scheme(base->scheme());
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Copies everything but the fragment, so an empty link yields the base without its
          // fragment. The branches below then replace what the link supplies.
          url.copy_authority_from(*base);
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
          buf_begin = p + 1;
        } else {
          url.copy_authority_from(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && ch(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          buf_begin = p;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) {
            // An earlier '@' belongs to the userinfo, percent-encoded.
            (password_token_seen ? url.password : url.username) += "%40";
          }
          at_sign_seen = true;
          for (char b : buffer()) {
            // Only the first ':' splits name from password; later ones are encoded as password
            // text. "u:a:b@h" gives the user "u" and the password "a%3Ab".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          // What follows may be the host or more userinfo; only the next '@' or the end of the
          // authority tells.
          buf_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && p == buf_begin) return fail(url_errors::empty_host);
          // The text since the last '@' is the host and perhaps a port. p goes back to just before
          // it, so that the host state reads it from its first byte.
          p = buf_begin - 1;
          state = State::Host;
          buf_begin = p + 1;
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address; only one outside them starts the port.
        if (c == ':' && !inside_brackets) {
          if (p == buf_begin) return fail(url_errors::empty_host);
          auto h = url_detail::parse_host(buffer(), !url.special());
          if (!h) return h.error();
          url.set_host(std::move(*h));
          state = State::Port;
          buf_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && p + 1 == buf_begin) return fail(url_errors::empty_host);
          auto h = url_detail::parse_host(
              in.substr(static_cast<std::size_t>(buf_begin), static_cast<std::size_t>(p + 1 - buf_begin)),
              !url.special());
          if (!h) return h.error();
          url.set_host(std::move(*h));
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Leading zeros are allowed, so only the value is bounded.
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit also prevents overflow: the value is at most 65535 before
          // the next digit, so it stays below 655360.
          if (port_value > 65535) return fail(url_errors::invalid_port);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (port_digits) {
            auto def = default_port(url.scheme);
            if (def && *def == port_value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port_value);
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(url_errors::invalid_port);
        }
        break;

      case State::File:
        url.set_scheme("file");
        url.set_empty_host();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          url.copy_host_from(*base);
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from(p)))
              url.shorten_path();
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
          buf_begin = p + 1;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            url.copy_host_from(*base);
            if (!starts_with_windows_drive_letter(from(p))) {
              auto segs = base->path_segments();
              if (!base->has_opaque_path() && !segs.empty() && is_normalized_windows_drive_letter(segs.front())) {
                url.path += '/';
                url.path += segs.front();
              }
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          std::string_view buf =
              in.substr(static_cast<std::size_t>(buf_begin), static_cast<std::size_t>(p + 1 - buf_begin));
          if (is_windows_drive_letter(buf)) {
            // The drive letter is the path's first segment, not a host.
            path_buffer.assign(buf);
            state = State::Path;
          } else if (buf.empty()) {
            url.set_empty_host();
            state = State::PathStart;
          } else {
            auto h = url_detail::parse_host(buf, !url.special());
            if (!h) return h.error();
            if (h->serialized == "localhost")
              url.set_empty_host();
            else
              url.set_host(std::move(*h));
            state = State::PathStart;
          }
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // A dot segment is not stored. If it is the last one, a '/' is added to keep the
          // trailing slash: "/a/b/.." is cut to "/a" and ends as "/a/". If a slash follows, the
          // next segment brings its own.
          if (is_double_dot(path_buffer)) {
            url.shorten_path();
            if (!slash) url.path += '/';
          } else if (is_single_dot(path_buffer)) {
            if (!slash) url.path += '/';
          } else {
            // Only the first segment of a file path can be a drive letter; "C|" becomes "C:"
            // there, the form shorten_path protects.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(path_buffer)) path_buffer[1] = ':';
            url.path += '/';
            url.path += path_buffer;
          }
          path_buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          // '%' is not in the set, so escapes already in the link are kept and not encoded twice.
          append_encoded(path_buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that
          // the path cannot end in a space once those are cut off.
          int next = ch(p + 1);
          url.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // Every move into this state first sets url.query to an empty string, so the dereference
          // is valid and a bare '?' leaves an empty query, not a missing one. The special set also
          // encodes the apostrophe.
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // A further '#' is ordinary text here: "#a#b" gives the fragment "a#b".
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Tested after the switch because a state may have stepped back from the end; then p is below
    // n and the next state still gets its turn with kEof.
    if (p >= n) break;
  }
  return std::move(url).build();
}

}  // namespace kelp::base
