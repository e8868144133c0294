#include "engine/http/response_headers.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/header_fields.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;

using test::fields_of;

TEST(ResponseHeaders, HeaderTextTakesTheFirstVisibleAsciiField) {
  const auto f = fields_of(
      {{"ETag", "\"a\""}, {"X-Tab", "a\tb"}, {"etag", "\"b\""}, {"X-Raw", "na\xC3\xAFve"}, {"X-Ctl", "a\x7F"}});
  EXPECT_EQ(header_text(f, "etag"), "\"a\"");
  EXPECT_EQ(header_text(f, "ETAG"), "\"a\"");
  EXPECT_EQ(header_text(f, "x-tab"), "a\tb");
  EXPECT_EQ(header_text(f, "x-raw"), std::nullopt);
  EXPECT_EQ(header_text(f, "x-ctl"), std::nullopt);
  EXPECT_EQ(header_text(f, "x-missing"), std::nullopt);
}

TEST(ResponseHeaders, Numbers) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {" \t42 ", 42},
      {"\xC2\xA0"
       "7\xE2\x80\x83",
       7},  // NBSP and EM SPACE are trimmed too
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_number(text), want) << '"' << text << '"';
}

TEST(ResponseHeaders, ContentLength) {
  EXPECT_EQ(content_length(fields_of({{"Content-Length", " 1000 "}})), 1000u);
  EXPECT_EQ(content_length(fields_of({{"Content-Length", "1e3"}})), std::nullopt);
  EXPECT_EQ(content_length(fields_of({})), std::nullopt);
}

TEST(ResponseHeaders, RetryAfter) {
  const std::pair<std::string_view, std::optional<std::chrono::seconds>> cases[] = {
      {"0", 0s},
      {"30", 30s},
      {"120", 120s},
      {"121", 120s},
      {"300", 120s},
      {"18446744073709551615", 120s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(retry_after(fields_of({{"Retry-After", text}})), want) << text;
  }
  EXPECT_EQ(retry_after(fields_of({})), std::nullopt);
}

TEST(ResponseHeaders, ContentRange) {
  using CR = ContentRange;
  const std::pair<std::string_view, std::optional<ContentRange>> cases[] = {
      {"bytes 0-0/1000", CR{0, 0, 1000}},
      {"bytes 100-199/1000", CR{100, 199, 1000}},
      {"  bytes 0-999/1000 ", CR{0, 999, 1000}},
      {"bytes=0-0/1000", CR{0, 0, 1000}},
      {"bytes = 0-0/1000", CR{0, 0, 1000}},
      {"bytes  0 - 5 / 6", CR{0, 5, 6}},
      {"bytes 0-0/*", CR{0, 0, std::nullopt}},
      {"bytes 0-0/abc", CR{0, 0, std::nullopt}},
      {"bytes 0-0/", CR{0, 0, std::nullopt}},
      {"bytes +0-+0/+1", CR{0, 0, 1}},
      {"Bytes 0-0/1000", std::nullopt},
      {"items 0-0/1000", std::nullopt},
      {"bytes 0-0", std::nullopt},
      {"bytes 0/1000", std::nullopt},
      {"bytes -0/1000", std::nullopt},
      {"bytes 0-/1000", std::nullopt},
      {"bytes */1000", std::nullopt},
      {"bytes 0-x/1000", std::nullopt},
      {"bytes 0-0-1/1000", std::nullopt},
      {"bytes 5-18446744073709551614/*", CR{5, 18446744073709551614u, std::nullopt}},
      {"bytes 5-18446744073709551615/*", std::nullopt},  // the end after it would wrap to 0
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(content_range(fields_of({{"Content-Range", text}})), want) << text;
  }
  EXPECT_EQ(content_range(fields_of({})), std::nullopt);
}

TEST(ResponseHeaders, DispositionName) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment;filename=report.pdf", "report.pdf"},
      {"attachment; FileName = \"report.pdf\" ", "report.pdf"},
      {"inline; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"attachment; filename=\"a\\b.txt\"", "a\\b.txt"},
      {"attachment; filename=\"\"\"x\"\"\"", "x"},
      // filename* wins in either order.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
      {"attachment; filename*=utf-8''na%C3%AFve.txt; filename=\"plain.txt\"", "na\xC3\xAFve.txt"},
      {"attachment; filename*=UTF-8'en'%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      // "+" and a stray "%" stay as they are.
      {"attachment; filename*=UTF-8''a+b%zz%4.txt", "a+b%zz%4.txt"},
      // Other charsets, invalid UTF-8 and a missing quote are ignored.
      {"attachment; filename*=ISO-8859-1''caf%E9.txt; filename=\"cafe.txt\"", "cafe.txt"},
      {"attachment; filename*=UTF-8''caf%E9.txt; filename=\"cafe.txt\"", "cafe.txt"},
      {"attachment; filename*=UTF-8'caf.txt; filename=\"cafe.txt\"", "cafe.txt"},
      {"attachment; filename*=UTF8''caf.txt; filename=\"cafe.txt\"", "cafe.txt"},
      {"attachment; filename*=''caf.txt", std::nullopt},
      // An empty filename* is the answer, even with a filename beside it.
      {"attachment; filename*=UTF-8''; filename=\"x.txt\"", ""},
      // The later filename replaces the earlier one, even when empty...
      {"attachment; filename=a.txt; filename=b.txt", "b.txt"},
      {"attachment; filename=a.txt; filename=\"\"", std::nullopt},
      // ...and the type itself is never a parameter.
      {"filename=a.txt", std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename", std::nullopt},
      {"attachment; =a.txt", std::nullopt},
      {"attachment; name=a.txt", std::nullopt},
      {"", std::nullopt},
      // The split ignores quotes.
      {"attachment; filename=\"a;b.txt\"", "a"},
      // "=" inside the value stays.
      {"attachment; filename=a=b.txt", "a=b.txt"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(disposition_name(text), want) << text;
}

// A gzip coding over a file that is itself gzip names the file's own format:
// those bytes are the file. Any other coding stands between body and file.
TEST(ResponseHeaders, BodyCodings) {
  using Codings = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string link;
    std::string final_link;
    std::optional<Codings> want;
  };
  const std::string plain = "http://h/data.bin";
  const Case cases[] = {
      {"none", {}, plain, plain, Codings{}},
      {"identity and empty items", {{"Content-Encoding", " Identity , ,"}}, plain, plain, Codings{}},
      {"gzip", {{"Content-Encoding", "gzip"}}, plain, plain, Codings{"gzip"}},
      {"stacked, over two fields",
       {{"Content-Encoding", "gzip"}, {"Content-Encoding", "identity, BR "}},
       plain,
       plain,
       Codings{"gzip", "BR"}},
      {"a .tar.gz labelled x-gzip",
       {{"Content-Encoding", "x-gzip"}},
       "http://h/pkg.tar.gz",
       "http://h/pkg.tar.gz",
       Codings{}},
      {"a .TGZ", {{"Content-Encoding", "gzip"}}, "http://h/pkg.TGZ?x=1", "http://h/pkg.TGZ?x=1", Codings{}},
      {"an .svgz, percent-encoded",
       {{"Content-Encoding", "gzip"}},
       "http://h/a%2Esvgz",
       "http://h/a%2Esvgz",
       Codings{}},
      {"the name after a redirect", {{"Content-Encoding", "gzip"}}, plain, "http://cdn/f.gz", Codings{}},
      {"the offered name",
       {{"Content-Encoding", "gzip"}, {"Content-Disposition", "attachment; filename=\"a.gz\""}},
       "http://h/get?id=4",
       "http://h/get?id=4",
       Codings{}},
      {"the media type",
       {{"Content-Encoding", "gzip"}, {"Content-Type", "Application/X-Gzip; q=1"}},
       plain,
       plain,
       Codings{}},
      {"application/gzip",
       {{"Content-Encoding", "gzip"}, {"Content-Type", "application/gzip"}},
       plain,
       plain,
       Codings{}},
      {"br over a gzip file", {{"Content-Encoding", "br"}}, "http://h/pkg.tar.gz", plain, Codings{"br"}},
      {"a gzip file coded again", {{"Content-Encoding", "gzip, br"}}, "http://h/pkg.tar.gz", plain, Codings{"br"}},
      {"a name that only contains gz",
       {{"Content-Encoding", "gzip"}},
       "http://h/gz.bin",
       "http://h/a.gz/x",
       Codings{"gzip"}},
      {"another media type",
       {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-tar"}},
       plain,
       plain,
       Codings{"gzip"}},
      {"unreadable", {{"Content-Encoding", "gz\xFFip"}}, plain, plain, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_codings(fields_of(c.headers), test::url(c.link), test::url(c.final_link)), c.want) << c.what;
  }
}

// Under a gzip label on a gzip file, the answer that shows itself to be the
// stored bytes needs no look at its body; one that may be coded on the way
// does.
TEST(ResponseHeaders, GzipLabelAloneUnlessTheAnswerIsTheStoredBytes) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields label = {{"Content-Encoding", "x-gzip"}};
  struct Case {
    const char* what;
    Fields more;
    bool alone;
  };
  const Case cases[] = {
      {"the label only", {}, true},
      {"a length, no ranges", {{"Content-Length", "10"}}, true},
      {"a length and byte ranges", {{"Content-Length", "10"}, {"Accept-Ranges", "Bytes"}}, false},
      {"a length, ranges in a list", {{"Content-Length", "10"}, {"Accept-Ranges", "none, bytes"}}, false},
      {"a length, ranges refused", {{"Content-Length", "10"}, {"Accept-Ranges", "none"}}, true},
      {"ranges without a length", {{"Accept-Ranges", "bytes"}, {"Transfer-Encoding", "chunked"}}, true},
      {"a range of a known total", {{"Content-Range", "bytes 0-9/10"}}, false},
      {"a range of an unknown total", {{"Content-Range", "bytes 0-9/*"}}, true},
      {"a length and ranges, varying with Accept-Encoding",
       {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Vary", "Origin, accept-encoding"}},
       true},
      {"a range, varying with everything", {{"Content-Range", "bytes 0-9/10"}, {"Vary", "*"}}, true},
      {"a length and ranges, varying with another field",
       {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Vary", "Origin"}},
       false},
  };
  const auto link = test::url("http://h/dbl.gz");
  for (const auto& c : cases) {
    Fields headers = label;
    headers.insert(headers.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(gzip_label_alone(fields_of(headers), link, link), c.alone) << c.what;
  }
  EXPECT_FALSE(gzip_label_alone(fields_of(label), test::url("http://h/a.bin"), test::url("http://h/a.bin")));
}

TEST(ResponseHeaders, PublishedSha256) {
  const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";  // the same 32 bytes
  const std::string other = std::string(63, 'a') + "b";
  const std::string other_b64 = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"hex header, lower-cased", {{"X-Checksum-Sha256", " " + hex + " "}}, lower},
      {"amz", {{"x-amz-meta-sha256", lower}}, lower},
      {"goog", {{"x-goog-meta-sha256", hex}}, lower},
      {"hex order", {{"x-goog-meta-sha256", other}, {"x-checksum-sha256", lower}}, lower},
      {"63 digits fall through", {{"x-checksum-sha256", lower.substr(1)}, {"x-amz-meta-sha256", other}}, other},
      {"non-hex falls through to digest",
       {{"x-checksum-sha256", std::string(64, 'g')}, {"digest", "sha-256=" + b64}},
       lower},
      {"hex before digests", {{"repr-digest", "sha-256=:" + other_b64 + ":"}, {"x-amz-meta-sha256", lower}}, lower},
      {"repr-digest", {{"repr-digest", "sha-256=:" + b64 + ":"}}, lower},
      {"repr-digest list", {{"repr-digest", "sha-512=:AAAA:, SHA-256 = :" + b64 + ": "}}, lower},
      {"repr-digest before digest",
       {{"digest", "sha-256=" + other_b64}, {"repr-digest", "sha-256=:" + b64 + ":"}},
       lower},
      {"repr-digest of other algorithms", {{"repr-digest", "sha-512=:AAAA:"}, {"digest", "SHA-256=" + b64}}, lower},
      {"first qualifying item", {{"digest", "sha-256=bad, sha-256=" + b64 + ", sha-256=" + other_b64}}, lower},
      {"unpadded", {{"digest", "sha-256=" + b64.substr(0, b64.size() - 1)}}, std::nullopt},
      {"url-safe alphabet", {{"digest", "sha-256=n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg="}}, std::nullopt},
      {"wrong length", {{"digest", "sha-256=" + other_b64.substr(4)}}, std::nullopt},
      {"item without =", {{"digest", "sha-256, md5=xyz"}}, std::nullopt},
      {"sha-1 only", {{"digest", "sha=qvTGHdzF6KLavt4PO0gs2a6pQ00="}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const HeaderFields f = fields_of(c.headers);
    EXPECT_EQ(published_sha256(f), c.want) << c.what;
  }
}

TEST(ResponseHeaders, EntityTags) {
  // What a range answer compares (entity_tag) and what a probe keeps (strong_etag).
  struct Case {
    std::string_view text;
    std::optional<std::string_view> compared;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", "\"abc\""},
      {"  \"abc\" ", "\"abc\"", "\"abc\""},
      {"\"\"", "\"\"", "\"\""},
      {"ab", "ab", "ab"},
      {"W/\"abc\"", std::nullopt, std::nullopt},
      {"w/\"abc\"", "w/\"abc\"", "w/\"abc\""},
      {"x", "x", std::nullopt},
      {" x ", "x", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fields = fields_of({{"ETag", c.text}});
    EXPECT_EQ(entity_tag(fields), c.compared) << c.text;
    EXPECT_EQ(strong_etag(fields), c.kept) << c.text;
  }
  const auto not_ascii = fields_of({{"ETag", "\"caf\xC3\xA9\""}});
  EXPECT_EQ(entity_tag(not_ascii), std::nullopt);
  EXPECT_EQ(strong_etag(not_ascii), std::nullopt);
  EXPECT_EQ(entity_tag(HeaderFields{}), std::nullopt);
}

}  // namespace
}  // namespace kelp::engine
