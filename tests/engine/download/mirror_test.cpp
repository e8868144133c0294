/*
 * Runs the mirror check against in-process HTTP servers, covering both the whole comparison of a
 * primary with a mirror and the fetch of a single sample. Hand-built probe results and request
 * options go in, the asynchronous check is run to its end, and the outcome is compared together
 * with the requests each server recorded. Those recordings show which byte ranges were fetched and
 * how early the check stopped. A failure to fetch is an error in the result, distinct from a
 * successful answer of false, so the tests look at has_value() before the value.
 */
#include "engine/download/mirror.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using test::HttpRequest;
using test::random_bytes;
using test::Reply;
using test::Resource;
using test::TestServer;
using test::url;

RequestOptions options() {
  RequestOptions o;
  o.user_agent = "Kelp/0.1.0";
  return o;
}

// Builds the probe by hand without contacting the server, so the request log stays empty until the
// check runs. Size, range support and checksum are what the probe claims and may differ from what
// the server really does; several tests depend on that. The fields are filled by position, so a
// change to their order in ProbeInfo must be followed here.
ProbeInfo probe_of(const TestServer& server, std::optional<std::uint64_t> size, bool ranges = true,
                   std::optional<std::string> checksum = std::nullopt) {
  return ProbeInfo{size, url(server.url("/f")), std::nullopt, std::nullopt, std::nullopt, checksum, ranges, false};
}

// Lists the Range headers in the order the requests were recorded. A request without one appears
// as "none", so an unranged fetch makes a comparison fail instead of going unnoticed.
std::vector<std::string> ranges_asked(const TestServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.header("Range").value_or("none"));
  return out;
}

Result<bool, EngineError> check(const ProbeInfo& primary, const ProbeInfo& mirror, RequestOptions o = options()) {
  return test::run_io(same_file(std::nullopt, o, primary, mirror));
}

TEST(SameFile, ComparesStartMiddleAndEndOfTheFile) {
  const std::string data = random_bytes(10000, 1);
  TestServer primary(test::serve(std::make_shared<Resource>(data)));
  TestServer mirror(test::serve(std::make_shared<Resource>(data)));
  auto r = check(probe_of(primary, 10000), probe_of(mirror, 10000));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(*r);
  // With 4096-byte samples of 10000 bytes, the last offset is 10000 - 4096 = 5904 and the middle
  // one is half of that, 2952. Range ends are inclusive, hence 2952 + 4095 = 7047. The samples
  // overlap, so every byte of this file is compared.
  const std::vector<std::string> want{"bytes=0-4095", "bytes=2952-7047", "bytes=5904-9999"};
  EXPECT_EQ(ranges_asked(primary), want);
  EXPECT_EQ(ranges_asked(mirror), want);
  // Each sample on a connection of its own, none asking for validation.
  EXPECT_EQ(mirror.connections(), 3u);
  for (const auto& req : mirror.requests()) EXPECT_FALSE(req.header("If-Range"));
}

TEST(SameFile, AMirrorWithOtherBytesIsNotTheSameFile) {
  const std::string data = random_bytes(10000, 2);
  TestServer primary(test::serve(std::make_shared<Resource>(data)));

  std::string middle = data;
  // Offset 5000 lies only in the middle sample: the first ends at 4095 and the last starts at
  // 5904. Flipping one bit guarantees a different byte whatever the random data holds.
  middle[5000] = static_cast<char>(middle[5000] ^ 1);
  TestServer other_middle(test::serve(std::make_shared<Resource>(middle)));
  auto r = check(probe_of(primary, 10000), probe_of(other_middle, 10000));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_EQ(other_middle.requests().size(), 2u);  // the end sample is not fetched

  // Starts again from the unchanged data, so only byte 0 differs and the very first sample settles
  // the answer. Requests are counted on the mirror because the primary is shared by both checks
  // and its log keeps growing.
  std::string first = data;
  first[0] = static_cast<char>(first[0] ^ 1);
  TestServer other_start(test::serve(std::make_shared<Resource>(first)));
  r = check(probe_of(primary, 10000), probe_of(other_start, 10000));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(other_start.requests().size(), 1u);
}

TEST(SameFile, ASmallFileIsSampledWholeThreeTimes) {
  const std::string data = random_bytes(1000, 3);
  TestServer primary(test::serve(std::make_shared<Resource>(data)));
  TestServer mirror(test::serve(std::make_shared<Resource>(data)));
  auto r = check(probe_of(primary, 1000), probe_of(mirror, 1000));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // The file is shorter than one sample, so the length shrinks to 1000 and all three offsets
  // become 0.
  EXPECT_EQ(ranges_asked(mirror), (std::vector<std::string>(3, "bytes=0-999")));
}

TEST(SameFile, TheProbesDecideWithoutARequest) {
  // Different seeds give the servers different bytes. The row with equal checksums can therefore
  // only come out true if the checksum decides and no content is compared.
  TestServer primary(test::serve(std::make_shared<Resource>(random_bytes(5000, 4))));
  TestServer mirror(test::serve(std::make_shared<Resource>(random_bytes(5000, 5))));
  const std::string sum_a(64, 'a');
  const std::string sum_b(64, 'b');
  struct Case {
    const char* name;
    ProbeInfo primary;
    ProbeInfo mirror;
    bool same;
  };
  const Case cases[] = {
      {"sizes differ", probe_of(primary, 5000), probe_of(mirror, 5001), false},
      {"primary size unknown", probe_of(primary, std::nullopt), probe_of(mirror, 5000), false},
      {"mirror size unknown", probe_of(primary, 5000), probe_of(mirror, std::nullopt), false},
      {"mirror takes no ranges", probe_of(primary, 5000), probe_of(mirror, 5000, false), false},
      {"checksums equal (bytes differ)", probe_of(primary, 5000, true, sum_a), probe_of(mirror, 5000, true, sum_a),
       true},
      {"checksums differ", probe_of(primary, 5000, true, sum_a), probe_of(mirror, 5000, true, sum_b), false},
  };
  for (const auto& c : cases) {
    auto r = check(c.primary, c.mirror);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.same) << c.name;
  }
  // Checked after the loop, so the zero covers all the rows together.
  EXPECT_EQ(primary.requests().size(), 0u);
  EXPECT_EQ(mirror.requests().size(), 0u);
}

// A mirror that answers every sample with `status` and `body` under a
// Content-Range for the asked bytes.
test::Handler answer_with(int status, std::string body) {
  // The captures are copies, so the handler stays valid after this function returns. The
  // Content-Range is fixed and fits only a request for 4096 bytes at offset 0 of a 10000-byte
  // file, which is what the test below asks for.
  return [status, body](const HttpRequest&, Reply& reply) {
    test::Headers h;
    if (status == 206) h.emplace_back("Content-Range", "bytes 0-4095/10000");
    if (status == 503) h.emplace_back("Retry-After", "7");
    reply.respond(status, h, body);
  };
}

TEST(SampleRange, BadAnswersGiveTheirErrors) {
  struct Case {
    const char* name;
    int status;
    std::size_t length;
    EngineError::Kind kind;
    std::string text;
  };
  // The 206 rows all announce bytes 0-4095 but send a body of another length, one byte to either
  // side and then 1 MiB, so the body's real length has to be checked. The text is compared only
  // for Unexpected errors; the 503 row leaves it empty.
  const Case cases[] = {
      {"200", 200, 10000, EngineError::Kind::Unexpected, "no range support"},
      {"one byte short", 206, 4095, EngineError::Kind::Unexpected, "short sample"},
      {"one byte long", 206, 4097, EngineError::Kind::Unexpected, "short sample"},
      {"far too long", 206, 1 << 20, EngineError::Kind::Unexpected, "short sample"},
      {"503", 503, 0, EngineError::Kind::Status, ""},
  };
  for (const auto& c : cases) {
    TestServer server(answer_with(c.status, std::string(c.length, 'x')));
    auto o = options();
    auto r = test::run_io(sample_range(std::nullopt, url(server.url("/f")), o, 0, 4096));
    ASSERT_FALSE(r.has_value()) << c.name;
    const EngineError err = r.error();
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    // get() yields null for any other kind of error, so just the matching block runs. The kind
    // check above keeps a wrong kind from slipping past both.
    if (auto* u = err.get<engine_errors::Unexpected>()) EXPECT_EQ(u->text, c.text) << c.name;
    if (auto* s = err.get<engine_errors::Status>()) {
      EXPECT_EQ(s->code, 503);
      // The Retry-After value of 7 is in seconds and comes back as 7000 milliseconds.
      EXPECT_EQ(s->wait, std::chrono::milliseconds(7000));
    }
  }
}

TEST(SampleRange, ABodyThatStallsTimesOutAsSample) {
  TestServer server([](const HttpRequest&, Reply& reply) {
    // The head arrives complete and 3 of the 4096 promised bytes follow, so the wait that runs out
    // is the one for the body. The error must name it "sample".
    reply.head(206, {{"Content-Range", "bytes 0-4095/10000"}, {"Content-Length", "4096"}}).send("abc").stall();
  });
  auto o = options();
  o.head_timeout = std::chrono::milliseconds(200);
  auto r = test::run_io(sample_range(std::nullopt, url(server.url("/f")), o, 0, 4096));
  ASSERT_FALSE(r.has_value());
  const EngineError err = r.error();
  auto* t = err.get<engine_errors::Timeout>();
  ASSERT_NE(t, nullptr) << err.to_string();
  EXPECT_EQ(t->awaited, "sample");
}

TEST(SameFile, TheFirstFailedSampleFailsTheCheckPrimaryFirst) {
  const std::string data = random_bytes(10000, 6);
  TestServer good(test::serve(std::make_shared<Resource>(data)));
  // The server ignores ranges while its probe, by the default of probe_of, claims to support them.
  // Otherwise the check would answer false from the probes alone and never send a request.
  TestServer no_ranges(test::serve(std::make_shared<Resource>(data), {.ranges = false}));
  TestServer busy(test::status_reply(503));

  auto r = check(probe_of(good, 10000), probe_of(no_ranges, 10000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Unexpected);
  EXPECT_EQ(no_ranges.requests().size(), 1u);

  // Both sides fail here, each with its own kind of error. Getting Status, which only the busy
  // primary produces, shows that the primary's failure is the one reported.
  r = check(probe_of(busy, 10000), probe_of(no_ranges, 10000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Status);
}

}  // namespace
}  // namespace kelp::engine
