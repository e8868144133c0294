/*
 * Checks how the saved state turns into JSON text and back, and how settings sent by the page are
 * read. One fully filled value and its exact expected text pin the writer byte for byte, and the
 * same pair proves that reading gives back what was written. The reader tests build small texts
 * from a shared minimal record, then vary one thing at a time to show defaults, accepted
 * alternative forms and the exact wording of errors. Changing a field's name, its order or its
 * default therefore means changing the expected text and the tables here together.
 */
#include "engine/manager/state_file.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

// Between them the three records show each nullable field both set and null: the paused one has a
// checksum, sealed headers and file name, the completed one a path and finish time, the failed one
// an error and no size. A new optional field should be set in at least one record and left out of
// another.
Saved golden_state() {
  Saved s;
  s.settings.download_dir = "/home/ann/Downloads";
  // Differs from the default of 3, as 16 below differs from 32, so a reader that dropped either
  // member would fail the round trip instead of passing by luck.
  s.settings.max_concurrent = 2;
  s.settings.connections_per_network = 16;
  s.settings.speed_limit = 1000000;
  s.settings.network_limits = {{"eth0", 500000}, {"wlan0", 250000}};
  s.settings.networks = Networks(Networks::Only{{"eth0", "Wi-Fi"}});
  // One above the highest id in the list, 3. The reader does not insist on this: ReaderDefaults
  // reads a record with id 7 from a text that has no "next_id".
  s.next_id = 4;

  Record paused;
  paused.id = DownloadId(1);
  paused.urls = {"https://example.com/a.iso", "https://mirror.example.net/a.iso"};
  paused.dir = "/home/ann/Downloads";
  paused.file_name = "a.iso";
  paused.headers = {{"Referer", "https://example.com/"}};
  paused.sealed_headers = "AbCd+/==";
  paused.checksum = "sha256:abc";
  paused.status = Status::Paused;
  paused.size = 1000;
  paused.done = 250;
  paused.added_at = 1700000000;
  paused.shown_name = "a.iso";

  Record done;
  done.id = DownloadId(2);
  done.urls = {"http://example.com/r\u00e9sum\u00e9.pdf"};
  done.dir = "/tmp";
  done.status = Status::Completed;
  done.path = "/tmp/r\u00e9sum\u00e9 (1).pdf";
  done.size = 42;
  done.done = 42;
  done.added_at = 1700000001;
  done.finished_at = 1700000002;
  done.shown_name = "r\u00e9sum\u00e9 (1).pdf";

  Record failed;
  failed.id = DownloadId(3);
  failed.urls = {"https://example.com/x"};
  failed.dir = "/tmp";
  failed.status = Status::Failed;
  failed.error = "server answered 404 \"quoted\" \\ \x01";
  failed.added_at = 1700000003;
  failed.shown_name = "x";

  s.items = {paused, done, failed};
  return s;
}

// A raw literal, so the backslashes in the failed record's error are bytes of the expected file
// and not C++ escapes. Indentation, member order and the missing newline after the last brace all
// count, as the test compares the whole text.
constexpr std::string_view kGolden = R"({
  "settings": {
    "download_dir": "/home/ann/Downloads",
    "max_concurrent": 2,
    "connections_per_network": 16,
    "speed_limit": 1000000,
    "network_limits": {
      "eth0": 500000,
      "wlan0": 250000
    },
    "networks": {
      "mode": "only",
      "names": [
        "eth0",
        "Wi-Fi"
      ]
    }
  },
  "next_id": 4,
  "items": [
    {
      "id": 1,
      "urls": [
        "https://example.com/a.iso",
        "https://mirror.example.net/a.iso"
      ],
      "dir": "/home/ann/Downloads",
      "file_name": "a.iso",
      "headers": [
        [
          "Referer",
          "https://example.com/"
        ]
      ],
      "sealed_headers": "AbCd+/==",
      "checksum": "sha256:abc",
      "status": "paused",
      "error": null,
      "path": null,
      "size": 1000,
      "done": 250,
      "added_at": 1700000000,
      "finished_at": null,
      "shown_name": "a.iso"
    },
    {
      "id": 2,
      "urls": [
        "http://example.com/résumé.pdf"
      ],
      "dir": "/tmp",
      "file_name": null,
      "headers": [],
      "sealed_headers": null,
      "checksum": null,
      "status": "completed",
      "error": null,
      "path": "/tmp/résumé (1).pdf",
      "size": 42,
      "done": 42,
      "added_at": 1700000001,
      "finished_at": 1700000002,
      "shown_name": "résumé (1).pdf"
    },
    {
      "id": 3,
      "urls": [
        "https://example.com/x"
      ],
      "dir": "/tmp",
      "file_name": null,
      "headers": [],
      "sealed_headers": null,
      "checksum": null,
      "status": "failed",
      "error": "server answered 404 \"quoted\" \\ \u0001",
      "path": null,
      "size": null,
      "done": 0,
      "added_at": 1700000003,
      "finished_at": null,
      "shown_name": "x"
    }
  ]
})";

TEST(StateFile, GoldenTextAndRoundTrip) {
  auto text = write_saved(golden_state());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kGolden);
  // Reads the text just written rather than kGolden, so if the comparison above fails this still
  // tells whether reader and writer agree with each other.
  auto back = read_saved(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, golden_state());
  EXPECT_EQ(*write_saved(*back), kGolden);  // written twice: the same bytes
}

TEST(StateFile, EmptyParts) {
  Saved s;
  // An "only" choice with no names is still written with its empty "names" list, since the reader
  // fails with "missing field `names`" without it. The system choice further down writes "mode"
  // alone.
  s.settings.networks = Networks(Networks::Only{{}});
  auto text = *write_saved(s);
  // Empty objects and lists stay on one line, while filled ones put each member on a line of its
  // own.
  EXPECT_NE(text.find("\"network_limits\": {},"), std::string::npos);
  EXPECT_NE(text.find("\"names\": []"), std::string::npos);
  EXPECT_NE(text.find("\"items\": []\n}"), std::string::npos);
  s.settings.networks = Networks(Networks::System{});
  EXPECT_NE(write_saved(s)->find("\"networks\": {\n      \"mode\": \"system\"\n    }"), std::string::npos);
}

// One path that is not valid UTF-8 fails the whole write, whether it belongs to a record or to the
// settings, so the caller gets an error and no text.
TEST(StateFile, InvalidPathStopsTheWriter) {
  auto s = golden_state();
  // The byte 0xff occurs nowhere in UTF-8. The dot after it also ends the hex escape, which would
  // otherwise take in any hex digits that follow.
  s.items[1].path = std::filesystem::path("/tmp/\xff.bin");
  auto r = write_saved(s);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message, kInvalidPathText);
  s = golden_state();
  // 0xc3 opens a two-byte sequence that the end of the string cuts short, so a check of single
  // bytes alone would miss it.
  s.settings.download_dir = "/tmp/\xc3";
  EXPECT_EQ(write_saved(s).error().message, kInvalidPathText);
}

// The members are kept without braces so that item() can append more. These five are enough for a
// record; the other ten are optional when reading.
constexpr std::string_view kMinimal =
    R"("id": 7, "urls": ["https://e/x"], "dir": "/d", "status": "queued", "added_at": 5)";

// The extra members go last: item(R"("id": 8)") yields an object with "id" 7 first and 8 at the
// end, which is how the duplicate field case is made.
std::string item(std::string_view extra = "") {
  std::string s = "{" + std::string(kMinimal);
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}
std::string file_with(const std::string& items) { return R"({"items": [)" + items + "]}"; }

TEST(StateFile, ReaderDefaults) {
  auto empty = read_saved(" {}\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Saved{});
  EXPECT_EQ(empty->settings.download_dir, ".");
  EXPECT_EQ(empty->settings.max_concurrent, 3u);
  EXPECT_EQ(empty->settings.connections_per_network, 32u);
  EXPECT_EQ(empty->next_id, 0u);

  auto minimal = read_saved(file_with(item()));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  const Record& r = minimal->items.at(0);
  EXPECT_EQ(r.id, DownloadId(7));
  // A single check for seven optionals: it fails if even one of them holds a value.
  EXPECT_FALSE(r.file_name || r.sealed_headers || r.checksum || r.error || r.path || r.size || r.finished_at);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(r.shown_name, "");

  // Unknown members are skipped whatever their value; null and absent "size" read alike.
  auto extra = read_saved(file_with(item(R"("size": null, "future": {"a": [1, 2.5, null]})")));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->items[0], r);
  // Unknown members are skipped at the top level and inside the settings too, so "version": 2 does
  // not stop the reader.
  auto top = read_saved(R"({"version": 2, "settings": {"theme": "dark", "max_concurrent": 0}})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->settings.max_concurrent, 0u);  // read as it stands
}

TEST(StateFile, ReaderFailures) {
  struct Case {
    std::string text;
    std::string message;  // empty: any failure
  };
  // Numbers must be written as integers: 1.0 and 0.0 are refused though they are whole, and 1e3 is
  // reported as 1000.0, by value and not as typed. Null passes for an optional field such as
  // "size" but not for "done". "[1]" complains about Settings because an array is read by position
  // and the settings come first. A record array of 12 values stops just short of "added_at", the
  // 13th and last required one.
  const Case cases[] = {
      {file_with(R"({"id": 1, "urls": [], "dir": "/d", "status": "queued"})"), "missing field `added_at`"},
      {file_with(item(R"("done": null)")), "invalid type: null, expected u64"},
      {file_with(item(R"("id": 8)")), "duplicate field `id`"},
      {R"({"next_id": 1, "next_id": 2})", "duplicate field `next_id`"},
      {file_with(item(R"("size": -1)")), "invalid type: integer `-1`, expected u64"},
      {file_with(item(R"("size": 1.0)")), "invalid type: floating point `1.0`, expected u64"},
      {file_with(item(R"("size": 1e3)")), "invalid type: floating point `1000.0`, expected u64"},
      {file_with(item(R"("size": "5")")), "invalid type: string \"5\", expected u64"},
      {R"({"settings": {"max_concurrent": 0.0}})", "invalid type: floating point `0.0`, expected u64"},
      {file_with(R"({"id": 1, "urls": [], "dir": "/d", "status": "Queued", "added_at": 1})"),
       "unknown variant `Queued`, expected one of `queued`, `running`, `paused`, `completed`, `failed`"},
      {file_with(R"({"id": 1, "urls": [], "dir": "/d", "status": 1, "added_at": 1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"[1]", "invalid type: integer `1`, expected struct Settings"},
      {"\"x\"", "invalid type: string \"x\", expected struct Saved"},
      {file_with("3"), "invalid type: integer `3`, expected struct Record"},
      {R"({"settings": []] })", ""},
      {R"({"settings": {"networks": {"mode": "only"}}})", "missing field `names`"},
      {R"({"settings": {"networks": {"names": []}}})", "missing field `mode`"},
      {R"({"settings": {"networks": {"mode": "auto", "names": []}}})",
       "invalid type: sequence, expected unit variant Networks::Auto"},
      {R"({"settings": {"networks": {"mode": "system", "names": 0}}})",
       "invalid type: integer `0`, expected unit variant Networks::System"},
      {R"({"settings": {"networks": {"mode": "wifi"}}})",
       "unknown variant `wifi`, expected one of `auto`, `system`, `only`"},
      {R"({"settings": {"networks": {"mode": 1}}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"settings": {"networks": "auto"}})",
       "invalid type: string \"auto\", expected adjacently tagged enum Networks"},
      {R"({"settings": {"networks": ["only"]}})", "invalid length 1, expected adjacently tagged enum Networks"},
      {R"({"settings": {"networks": {"mode": "auto", "mode": "auto"}}})", "duplicate field `mode`"},
      {"{} x", ""},
      {"{}{}", ""},
      {"\xEF\xBB\xBF{}", ""},
      {"", ""},
      {"{\"a\": \"\xff\"}", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
      {file_with(R"([7, ["https://e/x"], "/d", null, [], null, null, "queued", null, null, null, 0])"),
       "invalid length 12, expected struct Record with 15 elements"},
      {file_with(item(R"("headers": [["a"]])")), "invalid length 1, expected a tuple of size 2"},
      {file_with(item(R"("headers": [["a", 1]])")), "invalid type: integer `1`, expected a string"},
      {file_with(item(R"("dir": null)")), ""},
  };
  for (const auto& c : cases) {
    auto r = read_saved(c.text);
    ASSERT_TRUE(r.has_error()) << c.text;
    // Cases with an empty message only have to fail; their wording is left open.
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(StateFile, AlternativeForms) {
  // A record as an array of its 13 first values; "status" and "mode" as single-key objects.
  auto r = read_saved(
      file_with(R"([7, ["https://e/x"], "/d", null, [], null, null, {"paused": null}, null, null, 9, 3, 5])"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->items[0].status, Status::Paused);
  EXPECT_EQ(r->items[0].size, 9u);
  EXPECT_EQ(r->items[0].done, 3u);
  EXPECT_EQ(r->items[0].added_at, 5u);

  // The array holds settings, next id and items in that order. The inner array gives only the
  // first two settings, and the rest keep their defaults, hence 32 connections below.
  auto whole = read_saved(R"([["/dl", 4], 9, []])");
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->settings.download_dir, "/dl");
  EXPECT_EQ(whole->settings.max_concurrent, 4u);
  EXPECT_EQ(whole->settings.connections_per_network, 32u);
  EXPECT_EQ(whole->next_id, 9u);

  struct NetCase {
    std::string networks;
    Networks want;
  };
  const NetCase nets[] = {
      {R"({"names": null, "mode": "auto"})", Networks(Networks::Auto{})},
      {R"({"mode": "only", "names": []})", Networks(Networks::Only{{}})},
      {R"({"names": ["a", "b"], "mode": "only", "extra": 1})", Networks(Networks::Only{{"a", "b"}})},
      {R"({"mode": {"system": null}})", Networks(Networks::System{})},
      {R"(["only", ["x"]])", Networks(Networks::Only{{"x"}})},
      {R"(["auto", null])", Networks(Networks::Auto{})},
  };
  // "names" may come before "mode", so its value can be judged only once the mode is known: null
  // suits "auto", a list suits "only".
  for (const auto& c : nets) {
    auto s = read_saved(R"({"settings": {"networks": )" + c.networks + "}}");
    ASSERT_TRUE(s.has_value()) << c.networks << ": " << s.error().message;
    EXPECT_EQ(s->settings.networks, c.want) << c.networks;
  }
  // A route id given twice in the limits: the later value counts.
  auto limits = read_saved(R"({"settings": {"network_limits": {"eth0": 1, "eth0": 2}}})");
  // Unlike a repeated struct field such as "next_id", which is an error, a repeated key here is
  // plain map data and overwrites.
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->settings.network_limits.at("eth0"), 2u);
}

TEST(StateFile, PageSettingsReader) {
  // As the page's settings argument is read: absent members take the defaults
  // (not the values in force), values are taken as they stand.
  auto from_page = [](std::string_view text) -> Result<Settings, json::Error> {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    // The origin changes the wording of some errors: a number as "mode" is "expected string or
    // map" here, but "expected variant identifier" when it comes from the state file.
    return read_settings(*doc, SettingsOrigin::Page);
  };
  auto only_dir = from_page(R"({"download_dir":"/x"})");
  ASSERT_TRUE(only_dir.has_value());
  // Comparing with a default Settings that has one member changed checks all the untouched members
  // at once.
  Settings want;
  want.download_dir = "/x";
  EXPECT_EQ(*only_dir, want);

  auto sys = from_page(R"({"networks":{"mode":{"system":null}},"unknown":[1]})");
  ASSERT_TRUE(sys.has_value()) << sys.error().message;
  EXPECT_EQ(sys->networks, Networks(Networks::System{}));
  EXPECT_EQ(from_page(R"({"max_concurrent":0})")->max_concurrent, 0u);  // as it stands

  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {R"({"networks":{"mode":{"system":null,"auto":null}}})", "invalid value: map, expected map with a single key"},
      {R"({"networks":{"mode":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"networks":{"mode":3}})", "invalid type: integer `3`, expected string or map"},
      {R"({"networks":{"mode":"any"}})", "unknown variant `any`, expected one of `auto`, `system`, `only`"},
      {R"({"networks":{"mode":"only"}})", "missing field `names`"},
      {R"({"networks":{}})", "missing field `mode`"},
      {R"({"networks":7})", "invalid type: integer `7`, expected adjacently tagged enum Networks"},
      {R"({"speed_limit":1,"speed_limit":2})", "duplicate field `speed_limit`"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {R"({"speed_limit":-5})", "invalid type: integer `-5`, expected u64"},
  };
  // Errors from parsing and from reading share one type, so the message is checked the same way
  // for both.
  for (const auto& c : cases) {
    auto r = from_page(c.text);
    ASSERT_TRUE(r.has_error()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kelp::engine
