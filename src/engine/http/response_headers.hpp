#pragma once
// Readers of the response headers a download relies on: size, ranges,
// content codings, validators, the offered file name, a published checksum
// and Retry-After (with the error it shapes). They never fail: a header that is absent, not
// visible ASCII or malformed simply reads as none.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "base/url/url.hpp"
#include "engine/core/error.hpp"

namespace kelp::engine {

using HeaderFields = boost::beast::http::fields;

// The text of the first field called `name` (any case), when every byte of its
// value is visible ASCII or a tab; none otherwise. Not trimmed.
std::optional<std::string_view> header_text(const HeaderFields& fields, std::string_view name);

// A trimmed unsigned decimal: an optional "+", then digits only; none above
// 2^64-1, for a sign alone and for an empty text.
std::optional<std::uint64_t> parse_number(std::string_view text);

// A parsed Content-Range. `end` is the last byte, inclusive (never 2^64-1: such
// a header reads as none); `total` is none for "*" or anything else that is
// not a number.
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> total;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

std::optional<std::uint64_t> content_length(const HeaderFields& fields);
std::optional<ContentRange> content_range(const HeaderFields& fields);
// The content codings that stand between an answer's body and the file, in
// the order the server applied them, as written (trimmed); "identity" and
// empty items are left out. Every Content-Encoding field counts: codings
// stack. A gzip coding applied first is left out too when the file itself is
// gzip: its name (the last segment of `asked` or of `final_url`, or the
// Content-Disposition name) ends in ".gz", ".tgz" or ".svgz", or its
// Content-Type is application/gzip or application/x-gzip. Such a server
// labels the file's own format, and those bytes are the file. None when a
// Content-Encoding is not visible text.
std::optional<std::vector<std::string>> body_codings(const HeaderFields& fields, const base::Url& asked,
                                                     const base::Url& final_url);
// The answer's one coding is such a gzip label on a gzip file, and the answer
// does not show itself to be the stored bytes (a length known in advance with
// byte ranges over it, no Vary on Accept-Encoding). A server that compresses
// whatever it sends labels it just so, over the file coded once more: only
// the body tells the two apart (GzipLabelCheck).
bool gzip_label_alone(const HeaderFields& fields, const base::Url& asked, const base::Url& final_url);
// Why a 206 answer cannot be taken as the plain bytes its Content-Range
// names: a coding stands between its body and the file (body_codings; a
// range of coded bytes is no range of the file), or a Content-Length other
// than the range's length. None when neither. `range` has end >= start.
std::optional<std::string> range_answer_fault(const HeaderFields& fields, const ContentRange& range,
                                              const base::Url& asked, const base::Url& final_url);
// Whole seconds, capped at 120 so that a server cannot park a download for
// hours; the HTTP-date form reads as none.
std::optional<std::chrono::seconds> retry_after(const HeaderFields& fields);

// The error of an answer whose status is not 2xx: that status, with the wait
// its Retry-After asks for.
EngineError status_error(std::uint16_t status, const HeaderFields& fields);

// The file name of a Content-Disposition value: a UTF-8 "filename*" wins as
// soon as it is seen (even when empty); otherwise the last non-empty
// "filename". The name is not made safe here.
std::optional<std::string> disposition_name(std::string_view value);

// A SHA-256 digest the server published for the body, as 64 lower-case hex
// digits: from x-checksum-sha256, x-amz-meta-sha256, x-goog-meta-sha256 (hex),
// then repr-digest, then digest (sha-256 in Base64).
std::optional<std::string> published_sha256(const HeaderFields& fields);

// The one entity-tag rule: the "etag" text, trimmed, when it is readable and
// not weak (a weak tag, "W/...", is never compared). Range answers compare
// this text with the source's tag as it stands.
std::optional<std::string_view> entity_tag(const HeaderFields& fields);

// The tag a probe keeps to identify the file: entity_tag when it is at least
// two characters long (a shorter one cannot be a quoted tag).
std::optional<std::string> strong_etag(const HeaderFields& fields);

}  // namespace kelp::engine
