/*
 * Reads an answer's headers into values a download can act on: lengths, ranges, waits, codings, a
 * file name, a checksum and an entity tag. Single values come through header_text, which refuses
 * unreadable text, and are then cut up by split_first or parse_number; a header that is absent or
 * malformed gives none. The coding functions build on each other: named_codings lists what the
 * server names, body_codings takes off a gzip label that describes the file itself, and
 * range_answer_fault judges a 206 by what is left. No state is kept between calls, and returned
 * views point into the header fields, which must outlive them.
 */
#include "engine/http/response_headers.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace kelp::engine {
namespace {

using base::hex_digit_value;
using base::trim_white_space;

struct Split {
  std::string_view before;
  std::optional<std::string_view> after;  // none when the separator is missing
};

// Cuts at the first separator only, so "sha-256=abc=" keeps the Base64 padding in `after`. "a="
// gives an empty `after`, while "a" gives none, and callers rely on that difference.
Split split_first(std::string_view s, char sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::optional<std::string> hex_sha256(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return std::nullopt;
    // Lower case gives a digest one spelling, whatever case the server used.
    out.push_back(base::ascii_lower(c));
  }
  return out;
}

// The first "sha-256=<Base64 of 32 bytes>" item of a comma-separated list, as
// repr-digest (":…:" around the value) and the older digest write it.
std::optional<std::string> digest_sha256(std::string_view text) {
  std::size_t pos = 0;
  // The bound is inclusive so that an empty last item is still visited. Without a further comma,
  // pos becomes the size plus one, which ends the loop.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const auto item = split_first(trim_white_space(text.substr(pos, comma - pos)), '=');
    pos = comma + 1;
    if (!item.after || !base::ascii_iequals(trim_white_space(item.before), "sha-256")) continue;
    auto value = trim_white_space(*item.after);
    while (!value.empty() && value.front() == ':') value.remove_prefix(1);
    while (!value.empty() && value.back() == ':') value.remove_suffix(1);
    const auto bytes = base::base64_decode(value);
    // An item that does not decode, or decodes to another length, is passed over, and a later
    // sha-256 item can still answer.
    if (bytes && bytes->size() == 32) return base::hex_encode(*bytes);
  }
  return std::nullopt;
}

// Any byte above 126 fails the whole value, so a header with raw UTF-8 in it counts as unreadable.
// The cast keeps such bytes from comparing as negative numbers.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

bool is_gzip_coding(std::string_view coding) {
  return base::ascii_iequals(coding, "gzip") || base::ascii_iequals(coding, "x-gzip");
}

bool gzip_name(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  return lower.ends_with(".gz") || lower.ends_with(".tgz") || lower.ends_with(".svgz");
}

std::string last_segment(const base::Url& link) {
  const std::string_view path = link.path();
  const auto slash = path.rfind('/');
  // Decoding comes after the cut, so an encoded slash does not split the name: "/a/b%2Fc.gz" gives
  // "b/c.gz".
  return base::percent_decode(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether the file itself is gzip, by its name or its media type.
bool gzip_file(const HeaderFields& fields, const base::Url& asked, const base::Url& final_url) {
  // Both ends of a redirect chain are tried, since either link may be the one that carries the
  // file's name.
  if (gzip_name(last_segment(asked)) || gzip_name(last_segment(final_url))) return true;
  if (const auto disposition = header_text(fields, "content-disposition")) {
    if (const auto name = disposition_name(*disposition); name && gzip_name(*name)) return true;
  }
  const auto type = header_text(fields, "content-type");
  if (!type) return false;
  const auto media = trim_white_space(split_first(*type, ';').before);
  return base::ascii_iequals(media, "application/gzip") || base::ascii_iequals(media, "application/x-gzip");
}

}  // namespace

// None stands for an absent field and for an unreadable value alike. The value is not trimmed or
// copied.
std::optional<std::string_view> header_text(const HeaderFields& fields, std::string_view name) {
  // find() gives the first field of that name: Beast keeps duplicates in
  // arrival order.
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  const std::string_view value = it->value();
  if (!visible(value)) return std::nullopt;
  return value;
}

// Strict decimal: one leading "+" is allowed, but a sign alone, inner spaces or any other
// character gives none, never a partial number.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a digit 5 reaches
    // exactly 2^64-1 and passes, while for a digit 6 the bound drops to 1844674407370955160 and
    // the number is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> content_length(const HeaderFields& fields) {
  const auto text = header_text(fields, "content-length");
  if (!text) return std::nullopt;
  return parse_number(*text);
}

// Reads only the form in seconds; an HTTP date fails in parse_number and gives none.
std::optional<std::chrono::seconds> retry_after(const HeaderFields& fields) {
  constexpr std::uint64_t kMaxWait = 120;
  const auto text = header_text(fields, "retry-after");
  if (!text) return std::nullopt;
  const auto n = parse_number(*text);
  if (!n) return std::nullopt;
  // The cap is applied while the number is still unsigned, so a huge value cannot overflow the
  // signed seconds: 3600 becomes 120.
  return std::chrono::seconds(std::min(*n, kMaxWait));
}

EngineError status_error(std::uint16_t status, const HeaderFields& fields) {
  std::optional<std::chrono::milliseconds> wait;
  if (const auto after = retry_after(fields)) wait = *after;
  return EngineError::status(status, wait);
}

std::optional<ContentRange> content_range(const HeaderFields& fields) {
  const auto text = header_text(fields, "content-range");
  if (!text) return std::nullopt;
  std::string_view rest = trim_white_space(*text);
  if (!rest.starts_with("bytes")) return std::nullopt;
  rest.remove_prefix(5);
  while (!rest.empty() && (rest.front() == '=' || rest.front() == ' ')) rest.remove_prefix(1);
  const auto slash = split_first(rest, '/');
  if (!slash.after) return std::nullopt;
  const auto dash = split_first(trim_white_space(slash.before), '-');
  if (!dash.after) return std::nullopt;
  const auto start = parse_number(dash.before);
  const auto end = parse_number(*dash.after);
  // No file can hold a byte at 2^64-1: its size would not fit in 64 bits,
  // and the end after it would wrap to 0.
  if (!start || !end || *end == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return ContentRange{*start, *end, parse_number(*slash.after)};
}

namespace {

// Every coding the answer names, in the order applied; none when a field is
// not visible text.
std::optional<std::vector<std::string>> named_codings(const HeaderFields& fields) {
  // Goes through all the fields of that name, because header_text would see just the first. An
  // empty list means the body is not coded, which callers must keep apart from none.
  std::vector<std::string> codings;
  const auto fields_of = fields.equal_range("content-encoding");
  for (auto it = fields_of.first; it != fields_of.second; ++it) {
    const std::string_view value = it->value();
    if (!visible(value)) return std::nullopt;
    std::size_t pos = 0;
    while (pos <= value.size()) {
      auto comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      const auto coding = trim_white_space(value.substr(pos, comma - pos));
      pos = comma + 1;
      // "identity" changes nothing, so it is dropped like an empty item: "gzip, identity" leaves
      // gzip alone.
      if (coding.empty() || base::ascii_iequals(coding, "identity")) continue;
      codings.emplace_back(coding);
    }
  }
  return codings;
}

// Whether some `name` field lists `token` (comma-separated, any case).
bool lists(const HeaderFields& fields, std::string_view name, std::string_view token) {
  const auto fields_of = fields.equal_range(name);
  for (auto it = fields_of.first; it != fields_of.second; ++it) {
    const std::string_view value = it->value();
    std::size_t pos = 0;
    while (pos <= value.size()) {
      auto comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      if (base::ascii_iequals(trim_white_space(value.substr(pos, comma - pos)), token)) return true;
      pos = comma + 1;
    }
  }
  return false;
}

// A coding made while sending neither knows the coded length before the body
// is done nor can serve ranges of it, and a server that codes on request says
// the answer varies with Accept-Encoding. An answer that knows its length in
// advance and offers byte ranges over it, and says no such thing, sends the
// bytes it stores.
bool sends_stored_bytes(const HeaderFields& fields) {
  if (lists(fields, "vary", "accept-encoding") || lists(fields, "vary", "*")) return false;
  // A readable Content-Range with a total gives both the length and the proof of ranges, so
  // Accept-Ranges is not needed here.
  if (const auto range = content_range(fields); range && range->total) return true;
  return content_length(fields) && lists(fields, "accept-ranges", "bytes");
}

}  // namespace

// The codings the caller still has to deal with. For "data.tar.gz" labelled gzip the list comes
// back empty, since the gzip layer is the file's own.
std::optional<std::vector<std::string>> body_codings(const HeaderFields& fields, const base::Url& asked,
                                                     const base::Url& final_url) {
  auto codings = named_codings(fields);
  if (!codings) return std::nullopt;
  if (!codings->empty() && is_gzip_coding(codings->front()) && gzip_file(fields, asked, final_url)) {
    // The front is the coding applied first, the one nearest the file. Only that one goes: "gzip,
    // br" leaves br, and "gzip, gzip" leaves one gzip.
    codings->erase(codings->begin());
  }
  return codings;
}

// True for the doubtful case of body_codings: it drops the only label because the file is gzip,
// yet the headers do not show that the stored bytes were sent, so the label may also stand for a
// layer added in sending.
bool gzip_label_alone(const HeaderFields& fields, const base::Url& asked, const base::Url& final_url) {
  const auto codings = named_codings(fields);
  return codings && codings->size() == 1 && is_gzip_coding(codings->front()) && gzip_file(fields, asked, final_url) &&
         !sends_stored_bytes(fields);
}

// None means that no fault was found. Codings are judged first, because Content-Length counts
// coded bytes and could not be compared with the range if a coding were left.
std::optional<std::string> range_answer_fault(const HeaderFields& fields, const ContentRange& range,
                                              const base::Url& asked, const base::Url& final_url) {
  const auto codings = body_codings(fields, asked, final_url);
  if (!codings) return "206 with an unreadable Content-Encoding";
  if (!codings->empty()) {
    constexpr std::size_t kShown = 40;  // the server's text goes into a message the user reads
    return fmt::format("206 with Content-Encoding {}", std::string_view(codings->front()).substr(0, kShown));
  }
  // The end is inclusive, so bytes 100-199 must declare 100. content_range refuses an end of
  // 2^64-1, which keeps the +1 from wrapping for a range from 0. A missing length is accepted.
  if (const auto declared = content_length(fields); declared && *declared != range.end - range.start + 1) {
    return fmt::format("Content-Length {} for bytes {}-{}", *declared, range.start, range.end);
  }
  return std::nullopt;
}

// A usable "filename*" wins wherever it stands, since it returns at once; a plain "filename" is
// held until all pieces are read, and the last one counts.
std::optional<std::string> disposition_name(std::string_view value) {
  std::optional<std::string> filename;
  bool first = true;
  std::size_t pos = 0;
  // The split ignores quotes on purpose: a ";" inside a quoted name ends the
  // piece, as other download tools read it.
  while (pos <= value.size()) {
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    const std::string_view piece = value.substr(pos, semi - pos);
    pos = semi + 1;
    // The first piece is dropped unread, so a value that starts directly with "filename=" loses
    // that name.
    if (first) {  // the disposition type
      first = false;
      continue;
    }
    const auto param = split_first(piece, '=');
    if (!param.after) continue;
    const std::string name = base::ascii_lower(trim_white_space(param.before));
    if (name.empty()) continue;
    const std::string_view text = trim_white_space(*param.after);

    if (name == "filename*") {
      // The form is charset'language'text: in UTF-8'en'a%20b.txt the quotes are at 5 and 8, the
      // language is ignored and the name is "a b.txt". Each failed check moves on to the next
      // piece, which leaves a plain "filename" as the fallback.
      const auto q1 = text.find('\'');
      if (q1 == std::string_view::npos) continue;
      const auto q2 = text.find('\'', q1 + 1);
      if (q2 == std::string_view::npos) continue;
      if (!base::ascii_iequals(text.substr(0, q1), "utf-8")) continue;
      std::string decoded = base::percent_decode(text.substr(q2 + 1));
      // Checked after decoding, because the percent escapes can stand for any bytes.
      if (!base::is_valid_utf8(decoded)) continue;
      return decoded;
    }
    if (name == "filename") {
      std::string_view unquoted = text;
      while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
      while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
      std::string out;
      out.reserve(unquoted.size());
      for (std::size_t i = 0; i < unquoted.size(); ++i) {
        // Only an escaped quote is unescaped; a backslash before anything else stays in the name.
        if (unquoted[i] == '\\' && i + 1 < unquoted.size() && unquoted[i + 1] == '"') {
          out.push_back('"');
          ++i;
        } else {
          out.push_back(unquoted[i]);
        }
      }
      filename = std::move(out);
    }
  }
  if (filename && filename->empty()) return std::nullopt;
  return filename;
}

// Headers that carry plain hex are tried first, then the digest lists. A malformed value does not
// end the search; the next header gets its turn.
std::optional<std::string> published_sha256(const HeaderFields& fields) {
  for (const std::string_view name : {"x-checksum-sha256", "x-amz-meta-sha256", "x-goog-meta-sha256"}) {
    const auto text = header_text(fields, name);
    if (!text) continue;
    if (auto digest = hex_sha256(*text)) return digest;
  }
  for (const std::string_view name : {"repr-digest", "digest"}) {
    const auto text = header_text(fields, name);
    if (!text) continue;
    if (auto digest = digest_sha256(*text)) return digest;
  }
  return std::nullopt;
}

std::optional<std::string_view> entity_tag(const HeaderFields& fields) {
  const auto text = header_text(fields, "etag");
  if (!text) return std::nullopt;
  const std::string_view tag = trim_white_space(*text);
  // A weak tag promises only equivalent content, not the same bytes, so it cannot vouch for
  // joining ranges. The quotes of a strong tag are kept as part of it.
  if (tag.starts_with("W/")) return std::nullopt;
  return tag;
}

std::optional<std::string> strong_etag(const HeaderFields& fields) {
  const auto tag = entity_tag(fields);
  // Two characters is the least a quoted tag can have, the pair of quotes. The result is a copy,
  // so it may outlive the fields.
  if (!tag || tag->size() < 2) return std::nullopt;
  return std::string(*tag);
}

}  // namespace kelp::engine
