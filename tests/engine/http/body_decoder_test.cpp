#include "engine/http/body_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/codings.hpp"

namespace kelp::engine {
namespace {

struct Decoded {
  std::string bytes;
  std::optional<EngineError> error;
  bool finished = false;
};

// Feeds `coded` in pieces of `piece` bytes and takes the output through room
// of `room` bytes at a time, as a body arrives and batches fill.
Decoded decode_all(const std::vector<std::string>& codings, std::string_view coded, std::size_t piece,
                   std::size_t room) {
  auto decoder = BodyDecoder::make(codings);
  if (!decoder) return {.bytes = {}, .error = decoder.error()};
  Decoded out;
  std::vector<std::uint8_t> buffer(room);
  for (std::size_t at = 0; at < coded.size(); at += piece) {
    const std::string_view part = coded.substr(at, piece);
    decoder->feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    for (;;) {
      auto made = decoder->decode(buffer);
      if (!made) {
        out.error = made.error();
        return out;
      }
      if (*made == 0) break;
      EXPECT_LE(*made, room);
      out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *made);
    }
  }
  out.finished = decoder->finished();
  return out;
}

TEST(BodyDecoder, UndoesEachCodingWhateverThePiecesAndTheRoom) {
  // Text that compresses well, so that a small piece of coded input gives
  // far more than the room holds, and random bytes, which do not.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "line " + std::to_string(i % 97) + " of the file\n";
  const std::string noise = test::random_bytes(300'000, 3);
  struct Case {
    const char* what;
    std::vector<std::string> codings;
    std::string (*code)(std::string_view);
  };
  const Case cases[] = {
      {"gzip", {"gzip"}, test::gzip_coded},
      {"x-gzip in capitals", {"X-GZIP"}, test::gzip_coded},
      {"deflate, zlib wrapped", {"deflate"}, test::zlib_coded},
      {"deflate, raw as some servers send it", {"deflate"}, test::raw_deflate_coded},
      {"br", {"br"}, test::brotli_coded},
  };
  for (const auto& c : cases) {
    for (const std::string* data : {static_cast<const std::string*>(&text), &noise}) {
      const std::string coded = c.code(*data);
      for (const auto [piece, room] : {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 100}, {65536, 65536}}) {
        SCOPED_TRACE(testing::Message() << c.what << ", " << data->size() << " bytes, pieces of " << piece << ", room "
                                        << room);
        const Decoded d = decode_all(c.codings, coded, piece, room);
        ASSERT_FALSE(d.error) << d.error->to_string();
        EXPECT_TRUE(d.finished);
        EXPECT_TRUE(d.bytes == *data);
      }
    }
  }
}

TEST(BodyDecoder, StackedCodingsAndGzipMembersFollowEachOther) {
  const std::string data = test::random_bytes(200'000, 4);
  {
    SCOPED_TRACE("gzip, then br");
    const Decoded d = decode_all({"gzip", "br"}, test::brotli_coded(test::gzip_coded(data)), 1000, 333);
    ASSERT_FALSE(d.error) << d.error->to_string();
    EXPECT_TRUE(d.finished);
    EXPECT_TRUE(d.bytes == data);
  }
  {
    SCOPED_TRACE("two gzip members");
    const std::string first = data.substr(0, 70'000);
    const std::string second = data.substr(70'000);
    const Decoded d = decode_all({"gzip"}, test::gzip_coded(first) + test::gzip_coded(second), 777, 4096);
    ASSERT_FALSE(d.error) << d.error->to_string();
    EXPECT_TRUE(d.finished);
    EXPECT_TRUE(d.bytes == data);
  }
}

TEST(BodyDecoder, BrokenCutOrUnknownCodingsNeverPassForTheFile) {
  const std::string data = test::random_bytes(50'000, 5);
  const std::string gz = test::gzip_coded(data);
  std::string flipped = gz;
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  struct Case {
    const char* what;
    std::vector<std::string> codings;
    std::string coded;
    std::string error;  // empty: no error, but not finished
  };
  const Case cases[] = {
      {"a flipped byte", {"gzip"}, flipped, "unexpected response: gzip data is corrupt"},
      {"not gzip at all", {"gzip"}, data, "unexpected response: gzip data is corrupt"},
      {"bytes after a br stream",
       {"br"},
       test::brotli_coded(data) + "x",
       "unexpected response: data after the end of the br stream"},
      {"bytes after a deflate stream",
       {"deflate"},
       test::zlib_coded(data) + "x",
       "unexpected response: data after the end of the deflate stream"},
      {"garbage after a gzip member", {"gzip"}, gz + "garbage", "unexpected response: gzip data is corrupt"},
      {"a gzip body cut short", {"gzip"}, gz.substr(0, gz.size() - 5), ""},
      {"a br body cut short", {"br"}, test::brotli_coded(data).substr(0, 1000), ""},
      {"one byte of deflate", {"deflate"}, "x", ""},
      {"compress", {"gzip", "compress"}, gz, "unexpected response: unsupported Content-Encoding compress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode_all(c.codings, c.coded, 4096, 4096);
    if (c.error.empty()) {
      EXPECT_FALSE(d.error) << d.error->to_string();
      EXPECT_FALSE(d.finished);
    } else {
      ASSERT_TRUE(d.error);
      EXPECT_TRUE(d.error->is(EngineError::Kind::Unexpected));
      EXPECT_EQ(d.error->to_string(), c.error);
    }
  }
}

// A lone gzip label on a gzip file: one layer decoded is a gzip stream only
// when the stored file was coded again on the way. The verdict does not
// depend on how the body is cut into reads.
TEST(GzipLabelCheck, OneLayerDecodedTellsTheStoredFileFromItsCodingOnTheWay) {
  const std::string stored = test::gzip_coded(test::random_bytes(20'000, 3) + std::string(50'000, 't'));
  struct Case {
    const char* name;
    std::string body;
    GzipLabel verdict;
  };
  const Case cases[] = {
      {"the stored gzip file", stored, GzipLabel::Stored},
      {"the stored file coded again", test::gzip_coded(stored), GzipLabel::CodedAgain},
      {"coded again in several members", test::gzip_coded(stored.substr(0, 2)) + test::gzip_coded(stored.substr(2)),
       GzipLabel::CodedAgain},
      {"bytes that are not gzip", test::random_bytes(5'000, 4), GzipLabel::Stored},
      {"a gzip stream of two bytes", test::gzip_coded(""), GzipLabel::Stored},
      {"nothing", "", GzipLabel::Stored},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      GzipLabelCheck check;
      GzipLabel verdict = GzipLabel::Undecided;
      for (std::size_t at = 0; at < c.body.size() && verdict == GzipLabel::Undecided; at += piece) {
        const std::string part = c.body.substr(at, piece);  // gone after the call
        verdict = check.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      }
      if (verdict == GzipLabel::Undecided) verdict = check.ended();
      EXPECT_EQ(verdict, c.verdict);
      EXPECT_EQ(check.ended(), c.verdict);  // once decided, it stays
    }
  }
}

}  // namespace
}  // namespace kelp::engine
