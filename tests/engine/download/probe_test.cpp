/*
 * Checks how one answer head becomes a ProbeInfo, and how the probe behaves towards a server on
 * loopback. The first group of tests builds status and header fields by hand and passes them
 * through probe into read_probe, with no network involved. The second group drives the coroutines
 * probe_link and open_first to their end through run_io, then compares the result with the
 * requests the server recorded, including their Range headers and connection numbers. Most tests
 * walk a table of cases whose text is streamed into the assertions, so a failure names its case.
 */
#include "engine/download/probe.hpp"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "support/header_fields.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;

using test::url;

// The asked and the final link differ in host, folder and file name, so a value taken from the
// wrong one shows up: asked.bin against final.bin.
const base::Url kAsked = url("http://example.com/asked/asked.bin");
const base::Url kFinal = url("http://cdn.example.com/final/final.bin");

// asked_end is the last byte the request named, inclusive: 0 stands for bytes=0-0, while an empty
// optional stands for a range left open at its end. It is what the answer's Content-Range is held
// against.
Result<ProbeInfo, EngineError> probe(std::uint16_t status, const HeaderFields& fields,
                                     std::optional<std::uint64_t> asked_end, const base::Url& asked = kAsked,
                                     const base::Url& final_url = kFinal) {
  return read_probe(asked, AnswerHead{status, fields, final_url}, asked_end);
}

// The open-ended request, the form open_first sends as "bytes=0-".
constexpr std::optional<std::uint64_t> kToEnd = std::nullopt;

// The status picks the source of the size: the total of Content-Range for a 206, Content-Length
// for a 200 or 204. A 416 is a success here when its total is 0, since no byte of an empty file
// can be asked for.
TEST(ReadProbe, StatusDecidesSizeAndRangeSupport) {
  struct Case {
    const char* what;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> asked_end;
    // An empty optional is still a success: the file can be fetched, but its length is not known
    // beforehand.
    std::optional<std::uint64_t> size;  // expected on success
    bool accepts_ranges;
  };
  // With 99 as the asked end and a 10-byte file, "0-9/10" is the range cut to the file, and the
  // shorter "0-8/10" passes as a first part. A 206 of one byte has Content-Length 1, which must
  // not be taken for the size. In a 416 the total is read leniently: " +000 " and a bare "0" both
  // count as zero.
  const Case cases[] = {
      {"206 of byte 0", 206, {{"Content-Range", "bytes 0-0/1000"}}, 0, 1000, true},
      {"206 with =", 206, {{"Content-Range", "bytes=0-0/1000"}}, 0, 1000, true},
      {"206 of a 1-byte file", 206, {{"Content-Range", "bytes 0-0/1"}}, 0, 1, true},
      {"206 of the whole file", 206, {{"Content-Range", "bytes 0-999/1000"}}, kToEnd, 1000, true},
      {"206 clipped to the file", 206, {{"Content-Range", "bytes 0-9/10"}}, 99, 10, true},
      {"206 of the file's first part", 206, {{"Content-Range", "bytes 0-499/1000"}}, kToEnd, 1000, true},
      {"206 short of a clipped end", 206, {{"Content-Range", "bytes 0-8/10"}}, 99, 10, true},
      {"206 ignores Content-Length",
       206,
       {{"Content-Range", "bytes 0-0/1000"}, {"Content-Length", "1"}},
       0,
       1000,
       true},
      {"200 ignoring Range", 200, {{"Content-Length", "1000"}}, 0, 1000, false},
      {"200 without length", 200, {}, 0, std::nullopt, false},
      {"200 with a bad length", 200, {{"Content-Length", "-1"}}, 0, std::nullopt, false},
      {"204", 204, {{"Content-Length", "0"}}, 0, 0, false},
      {"200 with a Content-Range", 200, {{"Content-Range", "bytes 0-0/5"}, {"Content-Length", "9"}}, 0, 9, false},
      {"416 of an empty file", 416, {{"Content-Range", "bytes */0"}}, 0, 0, false},
      {"416 total +000", 416, {{"Content-Range", "bytes */ +000 "}}, 0, 0, false},
      {"416 with no slash", 416, {{"Content-Range", "0"}}, 0, 0, false},
  };
  for (const auto& c : cases) {
    const HeaderFields f = test::fields_of(c.headers);
    const auto got = probe(c.status, f, c.asked_end);
    // Stops the test before got is dereferenced. The streamed text is evaluated only when the
    // assertion fails, so error() is not called on a success.
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got->size, c.size) << c.what;
    EXPECT_EQ(got->accepts_ranges, c.accepts_ranges) << c.what;
    // One answer cannot confirm its own tag; that takes a second answer to compare with, which
    // read_probe does not have.
    EXPECT_FALSE(got->etag_confirmed) << c.what;
    EXPECT_EQ(got->final_url, kFinal) << c.what;
  }
}

// A 206 without a usable range is an error and does not fall back to an unknown size, because
// nothing else tells which bytes the body holds.
TEST(ReadProbe, UnusableContentRange) {
  struct Case {
    const char* what;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> asked_end;
  };
  // The range has to start at byte 0, end no later than the asked end and lie inside a known,
  // non-zero total. In "0-1000/1000" the last valid byte is 999, so the end is one too far;
  // "0-9/10" fits its file but passes the asked end of 5.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"unparseable", "bytes zero-0/1000", 0},
      {"ends at 5, not 0", "bytes 0-5/1000", 0},
      {"total *", "bytes 0-0/*", 0},
      {"total 0", "bytes 0-0/0", 0},
      {"starts at 1", "bytes 1-1/1000", 0},
      {"past the end of the file", "bytes 0-1000/1000", kToEnd},
      {"past the asked end", "bytes 0-9/10", 5},
      {"raw bytes", "bytes 0-0/1000\xFF", 0},
  };
  for (const auto& c : cases) {
    HeaderFields f;
    // The "missing" case leaves the field out altogether, which is not the same as sending it
    // empty.
    if (c.content_range) f.insert("Content-Range", *c.content_range);
    const auto got = probe(206, f, c.asked_end);
    ASSERT_FALSE(got) << c.what;
    ASSERT_TRUE(got.error().is(EngineError::Kind::Unexpected)) << c.what;
    EXPECT_EQ(got.error().to_string(), "unexpected response: unusable Content-Range in probe") << c.what;
  }
}

// The bytes of a 206 go to the file as they stand: an answer in a content
// coding, or one whose length is not its range's, is refused.
TEST(ReadProbe, RangeAnswerThatIsNotThePlainBytes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> asked_end;
    std::optional<std::string> fault;  // none: accepted
  };
  // The fault quotes the first coding that is not identity, spelled as received: "identity,
  // deflate" names deflate, and BR keeps its capitals. Repeated fields are read as one list, and
  // an empty value counts as no coding. Bytes 0-999 are 1000 bytes, so a length of 999 is refused,
  // while a length that is not a number is ignored.
  const Case cases[] = {
      {"gzip", {{"Content-Encoding", "gzip"}}, 0, "206 with Content-Encoding gzip"},
      {"any letter case of a coding", {{"Content-Encoding", "BR"}}, 0, "206 with Content-Encoding BR"},
      {"a coding after identity", {{"Content-Encoding", "identity, deflate"}}, 0, "206 with Content-Encoding deflate"},
      {"a second field",
       {{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}},
       0,
       "206 with Content-Encoding gzip"},
      {"raw bytes", {{"Content-Encoding", "gz\xFFip"}}, 0, "206 with an unreadable Content-Encoding"},
      {"identity", {{"Content-Encoding", " Identity "}}, 0, std::nullopt},
      {"empty", {{"Content-Encoding", ""}}, 0, std::nullopt},
      {"length of the range", {{"Content-Length", "1"}}, 0, std::nullopt},
      {"length of the whole file for one byte", {{"Content-Length", "1000"}}, 0, "Content-Length 1000 for bytes 0-0"},
      {"length short of the range", {{"Content-Length", "999"}}, kToEnd, "Content-Length 999 for bytes 0-999"},
      {"unreadable length", {{"Content-Length", "many"}}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Adds a range that is valid for the request, so the field under test alone decides the
    // outcome. The condition asks whether asked_end holds a value, not whether it is non-zero: an
    // asked end of 0 selects "bytes 0-0/1000".
    headers.emplace_back("Content-Range", c.asked_end ? "bytes 0-0/1000" : "bytes 0-999/1000");
    const HeaderFields f = test::fields_of(headers);
    const auto got = probe(206, f, c.asked_end);
    if (!c.fault) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().is(EngineError::Kind::Unexpected)) << c.what;
    EXPECT_EQ(got.error().to_string(), "unexpected response: " + *c.fault) << c.what;
  }
}

// A whole answer coded on the way, a 206 of every coded byte too, is the
// file only once decoded: its length and a digest published beside it may be
// the coded body's, so neither is kept. The coded bytes of a file that is
// itself gzip are the file, ranges and all.
TEST(ReadProbe, ContentCodings) {
  // The .gz ending is what turns a gzip label into a description of the file itself. The table
  // keeps references to this link and to kAsked, so both have to outlive it.
  const base::Url gz = url("http://example.com/pkg.tar.gz");
  // 64 characters is the length of a SHA-256 digest in hex, so the value is well formed and can be
  // dropped only because of the coding.
  const std::string digest(64, 'a');
  struct Case {
    const char* what;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    const base::Url& asked;
    std::optional<std::uint64_t> size;
    bool accepts_ranges;
    std::optional<std::string> checksum;
    std::string error;  // empty: accepted
  };
  // A 206 in br covering 0-999 of 1000 is treated like a coded 200: accepted, but with size,
  // digest and range support all withheld. The same kind of label on 0-499 of 1000 is refused,
  // because that is a part of a coded body. For the .gz link x-gzip works as gzip, and the stated
  // size is kept. In "gzip, compress" the error names compress, the coding that is not supported.
  const Case cases[] = {
      {"200 in gzip",
       200,
       {{"Content-Encoding", "gzip"}, {"Content-Length", "500"}, {"X-Checksum-Sha256", digest}},
       kAsked,
       std::nullopt,
       false,
       std::nullopt,
       ""},
      {"200 in deflate and br",
       200,
       {{"Content-Encoding", "deflate, br"}, {"Content-Length", "500"}},
       kAsked,
       std::nullopt,
       false,
       std::nullopt,
       ""},
      {"200 of a gzip file labelled x-gzip",
       200,
       {{"Content-Encoding", "x-gzip"}, {"Content-Length", "500"}, {"X-Checksum-Sha256", digest}},
       gz,
       500,
       false,
       digest,
       ""},
      {"206 of a gzip file labelled x-gzip",
       206,
       {{"Content-Encoding", "x-gzip"}, {"Content-Range", "bytes 0-999/1000"}},
       gz,
       1000,
       true,
       std::nullopt,
       ""},
      {"206 of every byte of a gzip file coded in br",
       206,
       {{"Content-Encoding", "br"}, {"Content-Range", "bytes 0-999/1000"}, {"X-Checksum-Sha256", digest}},
       gz,
       std::nullopt,
       false,
       std::nullopt,
       ""},
      {"206 of part of a file coded in gzip",
       206,
       {{"Content-Encoding", "gzip"}, {"Content-Range", "bytes 0-499/1000"}},
       kAsked,
       std::nullopt,
       false,
       std::nullopt,
       "unexpected response: 206 with Content-Encoding gzip"},
      {"200 in compress",
       200,
       {{"Content-Encoding", "gzip, compress"}},
       kAsked,
       std::nullopt,
       false,
       std::nullopt,
       "unexpected response: unsupported Content-Encoding compress"},
      {"200 with raw bytes",
       200,
       {{"Content-Encoding", "gz\xFFip"}},
       kAsked,
       std::nullopt,
       false,
       std::nullopt,
       "unexpected response: unreadable Content-Encoding"},
  };
  for (const auto& c : cases) {
    const HeaderFields f = test::fields_of(c.headers);
    // The request is open-ended, so both 0-999 and 0-499 are acceptable as ranges and the coding
    // decides. Passing the same link twice leaves no doubt which name was looked at.
    const auto got = probe(c.status, f, kToEnd, c.asked, c.asked);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().is(EngineError::Kind::Unexpected)) << c.what;
      EXPECT_EQ(got.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got->size, c.size) << c.what;
    EXPECT_EQ(got->accepts_ranges, c.accepts_ranges) << c.what;
    EXPECT_EQ(got->checksum, c.checksum) << c.what;
  }
}

// An answer that yields no file becomes a Status error with its code unchanged, plus the wait when
// Retry-After gives a usable one.
TEST(ReadProbe, StatusErrorsCarryTheRetryAfterWait) {
  struct Case {
    const char* what;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> wait;
  };
  // A 416 is a failure once its total is non-zero, unknown or absent, unlike the empty file with
  // total 0. A Retry-After of 300 seconds is cut to 120, and one in the form of a date gives no
  // wait. A redirect that gets this far is reported like other statuses.
  const Case cases[] = {
      {"416 with a total", 416, {{"Content-Range", "bytes */1000"}}, std::nullopt},
      {"416 without Content-Range", 416, {}, std::nullopt},
      {"416 with total *", 416, {{"Content-Range", "bytes */*"}}, std::nullopt},
      {"404", 404, {}, std::nullopt},
      {"503 with a wait", 503, {{"Retry-After", "30"}}, 30s},
      {"429 capped", 429, {{"Retry-After", "300"}}, 120s},
      {"503 with a date", 503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {"302 not followed", 302, {{"Content-Length", "0"}}, std::nullopt},
      {"304", 304, {}, std::nullopt},
      {"100", 100, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const HeaderFields f = test::fields_of(c.headers);
    const auto got = probe(c.status, f, 0);
    ASSERT_FALSE(got) << c.what;
    const EngineError error = got.error();  // a copy: result::error() returns by value
    const auto* status = error.get<engine_errors::Status>();
    // get gives null for another kind of error, so the test has to stop here before it reads the
    // code and the wait.
    ASSERT_NE(status, nullptr) << c.what;
    EXPECT_EQ(status->code, c.status) << c.what;
    EXPECT_EQ(status->wait, c.wait) << c.what;
  }
}

TEST(ReadProbe, FileNameFromTheHeaderThenTheFinalLinkThenTheAskedLink) {
  // A path that ends in a slash has no last segment, so this link offers no file name.
  const base::Url root = url("http://example.com/");
  struct Case {
    const char* what;
    std::optional<std::string> disposition;
    const base::Url& asked;
    const base::Url& final_url;
    std::optional<std::string> want;
  };
  // An empty filename* settles the name as the empty string, whereas an empty quoted filename
  // counts as absent and the final link is used. In filename* the %20 is decoded to a space. Raw
  // non-ASCII bytes make the header unusable, and the name again comes from the link.
  const Case cases[] = {
      {"header", "attachment; filename=\"report.pdf\"", kAsked, kFinal, "report.pdf"},
      {"filename* beats filename", "attachment; filename=a.txt; filename*=UTF-8''b%20c.txt", kAsked, kFinal, "b c.txt"},
      {"empty filename* is final", "attachment; filename*=UTF-8''", kAsked, kFinal, ""},
      {"type only", "attachment", kAsked, kFinal, "final.bin"},
      {"empty quoted name", "attachment; filename=\"\"", kAsked, kFinal, "final.bin"},
      {"raw UTF-8 in the header", "attachment; filename=\"na\xC3\xAFve.txt\"", kAsked, kFinal, "final.bin"},
      {"no header", std::nullopt, kAsked, kFinal, "final.bin"},
      {"final link names nothing", std::nullopt, kAsked, root, "asked.bin"},
      {"no link names anything", "inline", root, root, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderFields f;
    f.insert("Content-Length", "1");
    if (c.disposition) f.insert("Content-Disposition", *c.disposition);
    const auto got = probe(200, f, 0, c.asked, c.final_url);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->file_name, c.want) << c.what;
  }
}

TEST(ReadProbe, Validators) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
  };
  // A tag is trimmed and keeps its quotes. Weak tags are dropped, as they do not promise identical
  // bytes, and so is x, which has no quotes. The date is kept as text without being parsed, down
  // to its tab and double space, so that it can be sent back just as it was received.
  const Case cases[] = {
      {"strong tag and date",
       {{"ETag", " \"v1\" "}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "\"v1\"",
       "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"weak tag", {{"ETag", "W/\"v1\""}}, std::nullopt, std::nullopt},
      {"one-character tag", {{"ETag", "x"}}, std::nullopt, std::nullopt},
      {"first of two tags", {{"ETag", "\"a\""}, {"ETag", "\"b\""}}, "\"a\"", std::nullopt},
      {"date kept as received",
       {{"Last-Modified", "yesterday,\tabout  noon"}},
       std::nullopt,
       "yesterday,\tabout  noon"},
      {"raw bytes in the date", {{"Last-Modified", "\xE2\x82\xAC"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderFields f;
    // A range that fits the asked end of 0 keeps the answer acceptable, leaving the validators as
    // the only thing that varies.
    f.insert("Content-Range", "bytes 0-0/10");
    for (const auto& [name, value] : c.headers) f.insert(name, value);
    const auto got = probe(206, f, 0);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->etag, c.etag) << c.what;
    EXPECT_EQ(got->last_modified, c.last_modified) << c.what;
    EXPECT_FALSE(got->etag_confirmed) << c.what;
  }
}

// Repr-Digest may list several algorithms with base64 values between colons. The sha-256 entry is
// picked although sha-512 comes first, and it is given out as lowercase hex.
TEST(ReadProbe, PublishedChecksum) {
  HeaderFields f;
  f.insert("Content-Length", "4");
  f.insert("Repr-Digest", "sha-512=:AAAA:, sha-256=:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=:");
  const auto got = probe(200, f, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->checksum, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // A 200 without any field is a success of unknown size, so the result can be dereferenced
  // directly.
  EXPECT_EQ(probe(200, HeaderFields{}, 0)->checksum, std::nullopt);
}

// --- against a real server on loopback ---

RequestOptions test_options() {
  RequestOptions options;
  options.user_agent = "Kelp/0.1.0";
  return options;
}

const std::optional<net::BindTarget> kDefaultRoute;

Result<ProbeInfo, EngineError> run_probe_link(const std::string& link) {
  // The qualified name is needed: inside its own initializer, url already means the new variable
  // and hides the function.
  const base::Url url = test::url(link);
  const RequestOptions options = test_options();
  // run_io returns once the coroutine has finished, so the locals handed to it stay alive for the
  // whole probe.
  return test::run_io(probe_link(url, options, kDefaultRoute));
}

// What open_first gave; the first stream's body is read to its end, and its
// connection closed, before the test's io_context goes away.
struct Opened {
  Result<ProbeInfo, EngineError> info;
  std::optional<std::uint16_t> stream_status;  // none without a first stream
  std::string body;
};

// Both parameters are references held across suspensions, so the caller has to keep the objects
// until the coroutine ends, as run_open_first does with its locals.
boost::asio::awaitable<Opened> open_and_read(const base::Url& url, const RequestOptions& options) {
  auto first = co_await open_first(url, options, kDefaultRoute);
  if (!first) co_return Opened{.info = first.error(), .stream_status = std::nullopt, .body = {}};
  Opened out{.info = first->info, .stream_status = std::nullopt, .body = {}};
  // An empty file comes without a stream; stream_status then stays empty, which the tests tell
  // apart from a stream with an empty body.
  if (first->stream) {
    out.stream_status = first->stream->answer.response.status;
    out.body = co_await test::read_all(first->stream->connection);
  }
  co_return out;
}

Opened run_open_first(const std::string& link) {
  const base::Url url = test::url(link);
  const RequestOptions options = test_options();
  return test::run_io(open_and_read(url, options));
}

std::optional<std::string> range_of(const test::HttpRequest& request) { return request.header("Range"); }

// Byte 0 and then byte 1 are requested, and equal strong tags on the two answers confirm the tag.
// Both requests share one connection, which requires the first body to have been read to its end.
TEST(ProbeLink, ConfirmsTheEntityTagOnTheSameConnection) {
  auto file = std::make_shared<test::Resource>("0123456789");
  test::TestServer server(test::serve(file));
  const auto info = run_probe_link(server.url("/dir/file.bin"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->size, 10u);
  EXPECT_TRUE(info->accepts_ranges);
  EXPECT_EQ(info->etag, "\"v1\"");
  EXPECT_TRUE(info->etag_confirmed);
  EXPECT_EQ(info->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(info->file_name, "file.bin");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[0]), "bytes=0-0");
  EXPECT_EQ(range_of(requests[1]), "bytes=1-1");
  // If-Range would leave the comparison to the server, while the probe compares the tags of two
  // plain range answers itself.
  EXPECT_EQ(requests[1].header("If-Range"), std::nullopt);
  EXPECT_EQ(server.connections(), 1u);
}

// Without range support a request for byte 1 would prove nothing, so the tag is kept unconfirmed
// and no second request is sent.
TEST(ProbeLink, ServerIgnoringRangeGivesTheLengthAndNoConfirmation) {
  auto file = std::make_shared<test::Resource>(std::string(5000, 'x'));
  test::TestServer server(test::serve(file, {.ranges = false}));
  const auto info = run_probe_link(server.url("/f"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->size, 5000u);
  EXPECT_FALSE(info->accepts_ranges);
  EXPECT_EQ(info->etag, "\"v1\"");
  EXPECT_FALSE(info->etag_confirmed);
  EXPECT_EQ(server.requests().size(), 1u);
}

// These statuses may be a refusal of the Range header and not of the file, so the probe tries once
// more without it. The plain answer gives the size, 3, but range support stays false.
TEST(ProbeLink, RefusedRangeIsAskedAgainWithoutRangeOnANewConnection) {
  for (const int status : {400, 403, 405, 501}) {
    auto file = std::make_shared<test::Resource>("abc");
    // The handler captures by reference. server is declared after file, so it is destroyed first
    // and cannot call into a resource that is gone.
    test::TestServer server([&](const test::HttpRequest& request, test::Reply& reply) {
      if (request.header("Range")) {
        reply.respond(status);
      } else {
        test::serve_resource(request, reply, *file);
      }
    });
    const auto info = run_probe_link(server.url("/f"));
    ASSERT_TRUE(info) << status << ": " << info.error().to_string();
    EXPECT_EQ(info->size, 3u) << status;
    EXPECT_FALSE(info->accepts_ranges) << status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(range_of(requests[1]), std::nullopt) << status;
    EXPECT_EQ(requests[1].connection, 2u) << status;
  }
}

TEST(ProbeLink, EmptyFileAndStatusFailures) {
  {
    auto empty = std::make_shared<test::Resource>("");
    test::TestServer server(test::serve(empty));
    const auto info = run_probe_link(server.url("/empty"));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->size, 0u);
    EXPECT_FALSE(info->accepts_ranges);
    // Size 0 is settled by one request: neither a retry without Range nor a confirmation follows.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    test::TestServer server(test::status_reply(503, "30"));
    const auto info = run_probe_link(server.url("/busy"));
    ASSERT_FALSE(info);
    const EngineError error = info.error();
    ASSERT_NE(error.get<engine_errors::Status>(), nullptr);
    EXPECT_EQ(error.get<engine_errors::Status>()->code, 503);
    EXPECT_EQ(error.get<engine_errors::Status>()->wait, std::chrono::milliseconds(30s));
  }
}

TEST(ProbeLink, ConfirmationOutcomes) {
  struct Case {
    const char* what;
    std::optional<std::string> second_tag;  // the tag of the answer to byte 1
    bool fail;                              // reset every request for byte 1
    std::optional<std::string> etag;
    bool confirmed;
  };
  // A tag that differs, is weak or is missing on the second answer withdraws the first one, so
  // etag ends up empty. A failed request says nothing about the tag, which therefore stays,
  // unconfirmed. In each case the probe itself still succeeds.
  const Case cases[] = {
      {"same tag", "\"v1\"", false, "\"v1\"", true},          {"other tag", "\"v2\"", false, std::nullopt, false},
      {"weak tag", "W/\"v1\"", false, std::nullopt, false},   {"no tag", std::nullopt, false, std::nullopt, false},
      {"request fails", std::nullopt, true, "\"v1\"", false},
  };
  for (const auto& c : cases) {
    auto file = std::make_shared<test::Resource>("0123456789");
    test::TestServer server([&](const test::HttpRequest& request, test::Reply& reply) {
      // The first request is served normally and brings the tag "v1"; only the answer to byte 1
      // varies between the cases.
      if (request.header("Range") != "bytes=1-1") {
        test::serve_resource(request, reply, *file);
      } else if (c.fail) {
        reply.reset();
      } else {
        test::Headers headers{{"Content-Range", "bytes 1-1/10"}};
        if (c.second_tag) headers.emplace_back("ETag", *c.second_tag);
        reply.respond(206, headers, "1");
      }
    });
    const auto info = run_probe_link(server.url("/f"));
    ASSERT_TRUE(info) << c.what << ": " << info.error().to_string();
    EXPECT_EQ(info->etag, c.etag) << c.what;
    EXPECT_EQ(info->etag_confirmed, c.confirmed) << c.what;
    EXPECT_TRUE(info->accepts_ranges) << c.what;
  }
}

TEST(ProbeLink, NoConfirmationWithoutAStrongTagOrASecondByte) {
  struct Case {
    const char* what;
    std::string data;
    std::string etag;
    std::optional<std::string> want_etag;
  };
  // A weak or unquoted tag leaves nothing to confirm, and a file of one byte has no byte 1 to ask
  // for. Its strong tag is kept all the same, only unconfirmed.
  const Case cases[] = {
      {"weak tag", "0123456789", "W/\"v1\"", std::nullopt},
      {"one-character tag", "0123456789", "x", std::nullopt},
      {"1-byte file", "0", "\"v1\"", "\"v1\""},
  };
  for (const auto& c : cases) {
    auto file = std::make_shared<test::Resource>(c.data, c.etag);
    test::TestServer server(test::serve(file));
    const auto info = run_probe_link(server.url("/f"));
    ASSERT_TRUE(info) << c.what << ": " << info.error().to_string();
    EXPECT_EQ(info->size, c.data.size()) << c.what;
    EXPECT_TRUE(info->accepts_ranges) << c.what;
    EXPECT_EQ(info->etag, c.want_etag) << c.what;
    EXPECT_FALSE(info->etag_confirmed) << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
  }
}

// The probe's body never ends: after the 2 s limit its connection is dropped
// and the confirmation goes out on a new one.
TEST(ProbeLink, StalledProbeBodyMovesTheConfirmationToANewConnection) {
  auto file = std::make_shared<test::Resource>("0123456789");
  test::TestServer server([&](const test::HttpRequest& request, test::Reply& reply) {
    if (request.header("Range") == "bytes=0-0") {
      // The head promises one byte that never comes. Until that byte is read the connection cannot
      // carry another answer, which is why the probe has to give it up.
      reply.head(206, {{"Content-Range", "bytes 0-0/10"}, {"Content-Length", "1"}, {"ETag", file->etag()}});
      reply.stall();
    } else {
      test::serve_resource(request, reply, *file);
    }
  });
  const auto info = run_probe_link(server.url("/f"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_TRUE(info->etag_confirmed);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 2u);
}

TEST(ProbeLink, NameFromTheLinkThatAnswered) {
  auto file = std::make_shared<test::Resource>("0123456789");
  test::TestServer server([&](const test::HttpRequest& request, test::Reply& reply) {
    if (request.target == "/start/asked.bin") {
      // Location is relative, so it has to be resolved against the asked link before it can be
      // followed and reported as final_url.
      reply.respond(302, {{"Location", "/files/real.bin"}});
    } else {
      test::serve_resource(request, reply, *file);
    }
  });
  const auto info = run_probe_link(server.url("/start/asked.bin"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->final_url.href(), server.url("/files/real.bin"));
  EXPECT_EQ(info->file_name, "real.bin");
  EXPECT_TRUE(info->etag_confirmed);
}

TEST(OpenFirst, HandsOnTheWholeFileAsTheFirstStream) {
  const std::string data(1000, 'k');
  struct Case {
    const char* what;
    bool ranges;
    bool accepts_ranges;
  };
  // Whether the server honours "bytes=0-" with a 206 or ignores it with a 200, the body starts at
  // byte 0 and is passed on unread. The test compares all 1000 bytes and expects a single request,
  // so nothing is fetched twice and the tag remains unconfirmed.
  for (const Case c : {Case{"206 of bytes 0 to 999", true, true}, Case{"200", false, false}}) {
    auto file = std::make_shared<test::Resource>(data);
    test::TestServer server(test::serve(file, {.ranges = c.ranges}));
    const auto opened = run_open_first(server.url("/f"));
    ASSERT_TRUE(opened.info) << c.what << ": " << opened.info.error().to_string();
    EXPECT_EQ(opened.info->size, 1000u) << c.what;
    EXPECT_EQ(opened.info->accepts_ranges, c.accepts_ranges) << c.what;
    EXPECT_FALSE(opened.info->etag_confirmed) << c.what;
    EXPECT_EQ(opened.stream_status, c.ranges ? 206 : 200) << c.what;
    EXPECT_EQ(opened.body, data) << c.what;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(range_of(requests[0]), "bytes=0-") << c.what;
  }
}

TEST(OpenFirst, NoStreamForAnEmptyFile) {
  // Both kinds of server have to lead to the same result: size 0, no range support and nothing to
  // read.
  for (const bool ranges : {true, false}) {
    auto empty = std::make_shared<test::Resource>("");
    test::TestServer server(test::serve(empty, {.ranges = ranges}));
    const auto opened = run_open_first(server.url("/f"));
    ASSERT_TRUE(opened.info) << opened.info.error().to_string();
    EXPECT_EQ(opened.info->size, 0u);
    EXPECT_FALSE(opened.info->accepts_ranges);
    EXPECT_EQ(opened.stream_status, std::nullopt);
  }
}

// A server that caps each answer: the first part still tells the size and
// goes on as the first stream.
TEST(OpenFirst, APartOfTheFileIsHandedOnAsTheFirstStream) {
  test::TestServer server([](const test::HttpRequest&, test::Reply& reply) {
    // The size is the total, 1000, although the body holds just the 500 bytes from 0 to 499.
    // Whoever takes the stream over has to fetch the remaining 500 separately.
    reply.respond(206, {{"Content-Range", "bytes 0-499/1000"}}, std::string(500, 'k'));
  });
  const auto opened = run_open_first(server.url("/f"));
  ASSERT_TRUE(opened.info) << opened.info.error().to_string();
  EXPECT_EQ(opened.info->size, 1000u);
  EXPECT_TRUE(opened.info->accepts_ranges);
  EXPECT_EQ(opened.stream_status, 206);
  EXPECT_EQ(opened.body, std::string(500, 'k'));
}

}  // namespace
}  // namespace kelp::engine
