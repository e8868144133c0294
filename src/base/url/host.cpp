#include "base/url/host.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/url/percent_encode.hpp"

namespace kelp::base::url_detail {
namespace {

UrlError fail(std::string_view message) { return UrlError{message}; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return hex_digit_value(c) >= 0; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 -----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && is_ascii_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= n || !is_ascii_digit(in[p])) return std::nullopt;
        while (p < n && is_ascii_digit(in[p])) {
          unsigned number = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 -----------------------------------------------------------------

// A part's value, saturated: anything above 2^32 is as invalid as 2^32 + 1.
constexpr std::uint64_t kSaturated = (std::uint64_t{1} << 32) + 1;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int d = hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Splits on '.', dropping one trailing empty part when there are others.
std::vector<std::string_view> ipv4_parts(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      break;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view in) {
  // Only the last part (or the one before a trailing dot) matters.
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;  // "." alone is one part plus an empty one
  }
  std::size_t dot = in.rfind('.');
  std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = ipv4_parts(in);
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto v = parse_ipv4_number(parts[i]);
    if (!v) return std::nullopt;
    numbers[i] = *v;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// ---- domains --------------------------------------------------------------

// Errors of the checks the standard turns off for URLs (CheckHyphens and
// VerifyDnsLength); ICU reports them regardless of its options.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The UTS #46 instance is immutable once opened and safe to share between
// threads; it lives for the whole process.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

bool needs_idna(std::string_view domain) {
  if (!is_ascii(domain)) return true;
  // An ASCII label starting with "xn--" must be checked as Punycode.
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-')
      return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

enum class IdnaStep { ToAscii, ToUnicode };

// One call into ICU. Returns false on any error that counts for URLs.
bool run_uts46(IdnaStep step, std::string_view in, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return false;
  out.assign(in.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto len = static_cast<int32_t>(in.size());
    const auto cap = static_cast<int32_t>(out.size());
    int32_t n = step == IdnaStep::ToAscii
                    ? uidna_nameToASCII_UTF8(idna, in.data(), len, out.data(), cap, &info, &status)
                    : uidna_nameToUnicodeUTF8(idna, in.data(), len, out.data(), cap, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(n));
    return (info.errors & ~kIgnoredIdnaErrors) == 0;
  }
  return false;
}

// ICU rewrites its whole output for every label it converts, so one call
// costs labels x length. Names longer than this go through ICU in runs of
// whole labels instead, which keeps the cost linear.
constexpr std::size_t kIdnaChunk = 256;

// A right-to-left label (one with a code point of Bidi class R, AL or AN)
// makes the whole name a Bidi domain name, whose every label must then pass
// the Bidi rule.
bool has_rtl(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto len = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) continue;
    UCharDirection d = u_charDirection(c);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
  }
  return false;
}

// Domain to ASCII of a long name, in runs of whole labels split at ASCII
// dots (always label boundaries: the other full stops UTS #46 knows only add
// boundaries). The only check that spans labels is the Bidi one: when any run
// holds a right-to-left label, every run is converted behind a right-to-left
// label of its own (U+05D0, "xn--4db"), so that ICU applies the Bidi rule to
// it as it would within the whole name, and that label is cut off again.
bool long_domain_to_ascii(std::string_view domain, std::string& result) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t cut =
        domain.size() - start <= kIdnaChunk ? std::string_view::npos : domain.find('.', start + kIdnaChunk);
    if (cut == std::string_view::npos) {
      runs.push_back(domain.substr(start));
      break;
    }
    runs.push_back(domain.substr(start, cut - start));
    start = cut + 1;
  }
  bool bidi = false;
  std::string out;
  for (std::string_view run : runs) {
    if (run.empty()) continue;
    // Errors here are left to the conversion below, which finds them all.
    static_cast<void>(run_uts46(IdnaStep::ToUnicode, run, out));
    if (has_rtl(out)) {
      bidi = true;
      break;
    }
  }
  static constexpr std::string_view rtl_label = "\xD7\x90.";
  static constexpr std::string_view rtl_ascii = "xn--4db.";
  std::string in;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) result += '.';
    if (runs[i].empty()) continue;
    if (bidi) {
      in.assign(rtl_label);
      in.append(runs[i]);
      if (!run_uts46(IdnaStep::ToAscii, in, out)) return false;
      if (out.compare(0, rtl_ascii.size(), rtl_ascii) != 0) return false;
      result.append(std::string_view(out).substr(rtl_ascii.size()));
    } else {
      if (!run_uts46(IdnaStep::ToAscii, runs[i], out)) return false;
      result += out;
    }
  }
  return true;
}

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else if (domain.size() > INT32_MAX / 4) {
    // ICU counts in int32_t; UTS #46 can at most quadruple a UTF-8 length.
    return fail(url_errors::invalid_idn);
  } else if (domain.size() <= kIdnaChunk) {
    if (!run_uts46(IdnaStep::ToAscii, domain, result)) return fail(url_errors::invalid_idn);
  } else {
    if (!long_domain_to_ascii(domain, result)) return fail(url_errors::invalid_idn);
  }
  if (result.empty()) return fail(url_errors::empty_host);
  for (char c : result)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(url_errors::invalid_domain_char);
  return Result<std::string, UrlError>(boost::system::in_place_value, std::move(result));
}

}  // namespace

Result<ParsedHost, UrlError> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(url_errors::invalid_ipv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(url_errors::invalid_ipv6);
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (not_special) {
    for (char c : input)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return fail(url_errors::invalid_domain_char);
    ParsedHost host{input.empty() ? HostKind::Empty : HostKind::Opaque, {}};
    append_encoded(host.serialized, input, EncodeSet::C0Control);
    return host;
  }
  const std::string domain = decode_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.error();
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(url_errors::invalid_ipv4);
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace kelp::base::url_detail
