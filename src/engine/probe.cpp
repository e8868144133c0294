/*
 * Learns what a link leads to from the headers of its answer: size, name, validators, checksum and
 * whether ranges work. probe_link asks for one byte and may send a second request to test the
 * ETag; open_first asks for everything and hands on the open connection with its unread body. Both
 * send through probe_get and judge the answer with read_probe, which draws on the header parsers.
 * Those parsers return none for a missing or malformed header, so a bad optional header costs one
 * fact and not the probe, but a 206 with an unusable Content-Range is an error.
 */
#include "engine/probe.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/async/timeout.hpp"
#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "engine/name.hpp"

namespace kelp::engine {
namespace {

using base::hex_digit_value;
using base::trim_white_space;

// Changes only A to Z, whatever the locale; other bytes pass through as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Both parts are views into the text that was split, so that text must outlive them. "a=" gives an
// empty after, while "a" gives none.
struct Split {
  std::string_view before;
  std::optional<std::string_view> after;  // none when the separator is missing
};

Split split_first(std::string_view s, char sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

// Takes exactly 64 hex digits once outer white space is gone, and lowers them so that the sender's
// choice of case does not matter when digests are compared.
std::optional<std::string> hex_sha256(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return std::nullopt;
    out.push_back(ascii_lower(c));
  }
  return out;
}

// The first "sha-256=<Base64 of 32 bytes>" item of a comma-separated list, as
// repr-digest (":…:" around the value) and the older digest write it.
std::optional<std::string> digest_sha256(std::string_view text) {
  std::size_t pos = 0;
  // The last item sets pos to size + 1, which ends the loop. For "a,b" pos goes 0, 2, 4 with a
  // size of 3.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    // Splits at the first "=" only, so Base64 padding at the end of the value stays in the value.
    const auto item = split_first(trim_white_space(text.substr(pos, comma - pos)), '=');
    pos = comma + 1;
    if (!item.after || !iequals_ascii(trim_white_space(item.before), "sha-256")) continue;
    auto value = trim_white_space(*item.after);
    while (!value.empty() && value.front() == ':') value.remove_prefix(1);
    while (!value.empty() && value.back() == ':') value.remove_suffix(1);
    const auto bytes = base::base64_decode(value);
    // SHA-256 is 32 bytes long. An item that does not decode to that length is passed over, and a
    // later one in the list may still serve.
    if (bytes && bytes->size() == 32) return base::hex_encode(*bytes);
  }
  return std::nullopt;
}

}  // namespace

// Gives none when the field is missing or holds a byte other than tab and printable ASCII. A
// Content-Disposition with raw UTF-8 in it is therefore ignored whole, and the name comes from the
// URL. The view points into fields, which must outlive it.
std::optional<std::string_view> header_text(const HeaderFields& fields, std::string_view name) {
  // find() gives the first field of that name: Beast keeps duplicates in
  // arrival order.
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  const std::string_view value = it->value();
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  if (!visible) return std::nullopt;
  return value;
}

// Reads a decimal number with optional outer white space and one leading "+". A minus sign, an
// empty text, any other character or a value above 64 bits gives none.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a next digit of 5
    // just fits, as (kMax - 5) / 10 equals n; a 6 makes the limit one smaller and is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// None means the size is unknown, which callers must keep apart from a size of 0.
std::optional<std::uint64_t> content_length(const HeaderFields& fields) {
  const auto text = header_text(fields, "content-length");
  if (!text) return std::nullopt;
  return parse_number(*text);
}

// Understands only the form in seconds; a date does not parse as a number and gives none.
std::optional<std::chrono::seconds> retry_after(const HeaderFields& fields) {
  constexpr std::uint64_t kMaxWait = 120;
  const auto text = header_text(fields, "retry-after");
  if (!text) return std::nullopt;
  const auto n = parse_number(*text);
  if (!n) return std::nullopt;
  // The cap is applied before the conversion, so a huge number cannot overflow the signed seconds
  // count. "3600" gives 120.
  return std::chrono::seconds(std::min(*n, kMaxWait));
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
  // A total of "*" does not parse, so the range is returned without a total.
  return ContentRange{*start, *end, parse_number(*slash.after)};
}

// A usable "filename*" wins at once wherever it stands, while a plain "filename" is only
// remembered until the end, the last one replacing those before it. A "filename*" in another
// charset or with broken UTF-8 is skipped, so the plain one can still be used.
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
    if (first) {  // the disposition type
      first = false;
      continue;
    }
    const auto param = split_first(piece, '=');
    if (!param.after) continue;
    std::string name(trim_white_space(param.before));
    if (name.empty()) continue;
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    const std::string_view text = trim_white_space(*param.after);

    if (name == "filename*") {
      const auto q1 = text.find('\'');
      if (q1 == std::string_view::npos) continue;
      const auto q2 = text.find('\'', q1 + 1);
      if (q2 == std::string_view::npos) continue;
      if (!iequals_ascii(text.substr(0, q1), "utf-8")) continue;
      // The language between the two quotes is ignored: UTF-8'en'a%20b.txt gives "a b.txt".
      std::string decoded = base::percent_decode(text.substr(q2 + 1));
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
        // A backslash is dropped only before a quote. Others are kept, so a\b stays a\b while a\"b
        // becomes a"b.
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
  // An empty plain name counts as none, which lets read_probe turn to the URL.
  if (filename && filename->empty()) return std::nullopt;
  return filename;
}

// Tries the headers that carry plain hex first, then the digest lists. A value that does not parse
// moves the search on to the next header.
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

std::optional<std::string> strong_etag(const HeaderFields& fields) {
  const auto text = header_text(fields, "etag");
  if (!text) return std::nullopt;
  const std::string_view tag = trim_white_space(*text);
  // "W/" marks a weak tag, which does not promise identical bytes and so cannot vouch for joining
  // ranges. A quoted tag has at least its two quotes, hence the minimum of 2; the quotes stay in
  // the result.
  if (tag.size() < 2 || tag.starts_with("W/")) return std::nullopt;
  return std::string(tag);
}

// asked_end is the last byte asked for, inclusive, or none for a request to the end of the file.
// It matters only for a 206, where it bounds the range the server may send.
Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const AnswerHead& answer,
                                          std::optional<std::uint64_t> asked_end) {
  const HeaderFields& fields = answer.fields;

  std::optional<std::string> file_name;
  if (const auto disposition = header_text(fields, "content-disposition")) file_name = disposition_name(*disposition);
  // The URL that answered is tried before the one asked for, as a redirect often leads to the real
  // file name.
  if (!file_name) file_name = name_from_path(answer.final_url.path());
  if (!file_name) file_name = name_from_path(asked.path());
  std::optional<std::string> last_modified;
  if (const auto modified = header_text(fields, "last-modified")) last_modified = std::string(*modified);

  ProbeInfo info{
      .size = std::nullopt,
      .final_url = answer.final_url,
      .etag = strong_etag(fields),
      .last_modified = std::move(last_modified),
      .file_name = std::move(file_name),
      .checksum = published_sha256(fields),
      .accepts_ranges = false,
      .etag_confirmed = false,
  };

  const unsigned status = answer.status;
  if (status == 416) {
    // "bytes */0": the file is empty, and a range of it cannot be asked for.
    if (const auto range = header_text(fields, "content-range")) {
      const auto slash = range->rfind('/');
      const auto total = slash == std::string_view::npos ? *range : range->substr(slash + 1);
      // A missing or unreadable total does not equal 0, so such a 416 goes on to the status error
      // below, as does one with a nonzero total.
      if (parse_number(total) == 0u) {
        info.size = 0;
        return info;
      }
    }
  } else if (status == 206) {
    const auto range = content_range(fields);
    // The total is the only source of the size here, so it must be known. Refusing 0 also keeps
    // the subtraction below from wrapping.
    if (!range || range->start != 0 || !range->total || *range->total == 0) {
      return EngineError::unexpected("unusable Content-Range in probe");
    }
    const std::uint64_t last = *range->total - 1;
    // With a total of 1000, asking up to byte 0 allows an end of 0 only, and asking to the end
    // allows up to 999.
    const std::uint64_t expected_end = asked_end ? std::min(*asked_end, last) : last;
    // A server may answer with less than was asked, as long as it starts
    // where asked: the rest is asked for again later.
    if (range->end > expected_end) return EngineError::unexpected("unusable Content-Range in probe");
    info.size = range->total;
    info.accepts_ranges = true;
    return info;
  } else if (status >= 200 && status <= 299) {
    // The server sent the body without a range, so accepts_ranges stays false. The size stays
    // unknown when Content-Length is missing.
    info.size = content_length(fields);
    return info;
  }
  std::optional<std::chrono::milliseconds> wait;
  if (const auto after = retry_after(fields)) wait = *after;
  return EngineError::status(static_cast<std::uint16_t>(status), wait);
}

Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const SendResult& answer,
                                          std::optional<std::uint64_t> asked_end) {
  return read_probe(asked, AnswerHead{answer.response.status, answer.response.headers, answer.url}, asked_end);
}

namespace {

// Long enough for the rest of a one-byte answer, short enough that a server
// streaming a body it should not cost the probe more than a moment.
constexpr std::chrono::seconds kDrainLimit{2};

// Reads the current answer's body to its end; false when reading fails.
boost::asio::awaitable<bool> drain_body(Connection& connection) {
  // The bytes are thrown away; each read overwrites the last, so memory use stays fixed however
  // long the body is.
  std::array<std::uint8_t, 16 * 1024> scratch;
  for (;;) {
    const auto n = co_await connection.read_body(scratch);
    if (!n) co_return false;
    // A read of zero bytes marks the end of the body.
    if (*n == 0) co_return true;
  }
}

// The statuses on which probe_get tries again without a Range. 416 is not among them, because
// read_probe needs that answer to recognise an empty file.
bool refuses_ranges(std::uint16_t status) { return status == 400 || status == 403 || status == 405 || status == 501; }

}  // namespace

// The slot belongs to the caller and carries the connection between requests. A failure to send is
// returned as it is; only an answer whose status refuses_ranges accepts leads to a second request.
boost::asio::awaitable<Result<SendResult, EngineError>> probe_get(const base::Url& link,
                                                                  const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind,
                                                                  std::optional<Connection>& slot,
                                                                  std::optional<std::uint64_t> asked_end) {
  const std::optional<RangeRequest> range = RangeRequest{.start = 0, .end = asked_end, .if_range = std::nullopt};
  auto first = co_await send(slot, bind, link, options, range);
  if (!first || !refuses_ranges(first->response.status)) co_return first;
  // Some servers refuse any Range they do not like; the whole file may still
  // be theirs to give.
  slot.reset();
  // An empty optional means no Range at all, so the answer may carry the whole file even when the
  // caller wanted one byte.
  const std::optional<RangeRequest> whole;
  co_return co_await send(slot, bind, link, options, whole);
}

boost::asio::awaitable<Result<ProbeInfo, EngineError>> probe_link(const base::Url& link,
                                                                  const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind) {
  std::optional<Connection> slot;  // dropping it closes the connection
  const std::optional<std::uint64_t> first_byte = 0;
  auto answer = co_await probe_get(link, options, bind, slot, first_byte);
  if (!answer) co_return answer.error();
  auto info = read_probe(link, *answer, first_byte);
  // Leaves before the drain when ranges do not work, as the body may then be the whole file. The
  // connection closes with slot.
  if (!info || !info->accepts_ranges) co_return info;

  // Read off the rest of the one-byte answer so the confirmation can use the
  // same connection.
  if (slot) {
    auto drain = drain_body(*slot);
    const auto drained = co_await base::with_timeout(kDrainLimit, std::move(drain));
    // After a timeout or a failed read, part of the old body may still be on the way and would be
    // taken for the next answer. Emptying the slot makes the confirmation start on a new
    // connection.
    if (!drained || !*drained) slot.reset();
  }

  // Byte 1 exists only in a file of at least 2 bytes.
  if (info->etag && info->size && *info->size >= 2) {
    const std::optional<RangeRequest> second_byte = RangeRequest{.start = 1, .end = 1, .if_range = std::nullopt};
    const auto confirm = co_await send(slot, bind, info->final_url, options, second_byte);
    // A failed confirmation does not fail the probe: the ETag is kept but stays unconfirmed.
    if (confirm) {
      if (strong_etag(confirm->response.headers) == info->etag) {
        info->etag_confirmed = true;
      } else {
        // A tag that differs or is gone in the second answer does not stay the same between
        // requests, so it cannot show that two ranges come from the same file.
        info->etag.reset();
      }
    }
  }
  co_return info;
}

// Asks from byte 0 to the end, so that the answer which describes the file can also be the start
// of its download and no second request is needed for the first bytes.
boost::asio::awaitable<Result<FirstProbe, EngineError>> open_first(const base::Url& link,
                                                                   const RequestOptions& options,
                                                                   const std::optional<net::BindTarget>& bind) {
  std::optional<Connection> slot;
  const std::optional<std::uint64_t> to_end;
  auto answer = co_await probe_get(link, options, bind, slot, to_end);
  if (!answer) co_return answer.error();
  auto info = read_probe(link, *answer, to_end);
  if (!info) co_return info.error();
  const std::uint16_t status = answer->response.status;
  // An unknown size is not equal to 0, so a body of unannounced length is still handed on. An
  // empty file has nothing to stream, and its connection closes with slot.
  if (slot && (status == 200 || status == 206) && info->size != 0u) {
    // The connection and its answer move out together, because the body is still unread on that
    // connection.
    co_return FirstProbe{.info = std::move(*info),
                         .stream = FirstStream{.connection = std::move(*slot), .answer = std::move(*answer)}};
  }
  co_return FirstProbe{.info = std::move(*info), .stream = std::nullopt};
}

}  // namespace kelp::engine
