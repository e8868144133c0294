/*
 * Covers the path of JSON through the program: text is parsed into a document that keeps order,
 * repeats and number spelling, typed readers turn that document into structs, and the writer turns
 * structs back into text. Sample ties the stages together, being read from many texts and then
 * written and read again. The read overloads below are what the typed readers use for the local
 * types, and they report failures as a result carrying a message. Most cases compare whole
 * strings, so the wording of each error is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/document.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kelp::base::json {
namespace {

// ---- the document ----

TEST(JsonDocument, KeepsMemberOrderDuplicatesAndNumberKinds) {
  // The last number is one above the largest 64-bit unsigned value and so becomes a Float. 1e3 is
  // a Float by its spelling although it is whole, and -0 counts as Negative because of its sign.
  auto doc = parse(R"( {"b": 1, "a": -1, "b": 1.0, "n": [1e3, -0, 18446744073709551615, 18446744073709551616]} )");
  ASSERT_TRUE(doc) << doc.error().message;
  // m, and n further down, refer into doc, which has to stay alive while they are used.
  const auto& m = doc->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[0].value.kind(), Kind::Unsigned);
  EXPECT_EQ(m[1].value.kind(), Kind::Negative);
  EXPECT_EQ(m[2].value.kind(), Kind::Float);
  EXPECT_EQ(m[2].value.as_float().text, "1.0");
  // Comparing addresses shows that find returns the stored member itself; comparing kinds or
  // values could not tell a copy from it.
  EXPECT_EQ(doc->find("b"), &m[0].value);  // the first of a repeated key
  const auto& n = m[3].value.items();
  EXPECT_EQ(n[0].kind(), Kind::Float);
  EXPECT_EQ(n[1].kind(), Kind::Negative);
  EXPECT_EQ(n[2].as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n[3].kind(), Kind::Float);
}

// Depth 2 gives [[]], so the argument is exactly the number of open levels at the innermost point.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDocument, StrictSyntax) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Strings holding a NUL carry an explicit length, since the plain literal would end at it and
  // the case would test something else. The mixed row adds one array and one object around
  // kMaxDepth - 2 arrays, which lands exactly on the limit and shows that both kinds of nesting
  // count.
  const Case cases[] = {
      {" \t\r\n{} \n", true},
      {"\"\xC3\xA9\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {nested(kMaxDepth), true},
      {"[{\"a\":" + nested(kMaxDepth - 2) + "}]", true},
      {nested(kMaxDepth + 1), false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} x", false},            // trailing text
      {"{}{}", false},
      {"", false},
      {"  ", false},
      {"{\"a\":1,}", false},
      {"// c\n{}", false},
      {"[01]", false},
      {"NaN", false},
      {"\"\xC3\"", false},              // invalid UTF-8 in a string
      {"{\"\xFF\":1}", false},          // and in a key
      {"\"\\ud800\"", false},           // unpaired surrogate escape
      {"\"\xED\xA0\x80\"", false},      // encoded surrogate
      {"\"a\tb\"", false},              // raw control character
      {std::string("{}\0", 3), false},  // a NUL byte is no end of input
      {std::string("{}\0{}", 5), false},
      {std::string("\"a\0\"", 4), false},
      {"1e400", false},  // beyond the range of a double
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    // The text is cut to 40 bytes and escaped for the message, because the nested cases are
    // hundreds of brackets long and others hold unprintable bytes.
    EXPECT_EQ(doc.has_value(), c.ok) << testing::PrintToString(c.text.substr(0, 40));
    if (!doc) EXPECT_FALSE(doc.error().message.empty());
  }
}

TEST(JsonDocument, SyntaxErrorsNamePositionAndDepth) {
  // The x is the tenth character of the second line, after two spaces, the key, the colon, a
  // space, the 1 and another space. Lines and columns both count from 1.
  EXPECT_EQ(parse("{\n  \"a\": 1 x}").error().message,
            "parse error at line 2, column 10: syntax error while parsing object - invalid literal; last read: '1 x'; "
            "expected '}'");
  EXPECT_EQ(parse("\xEF\xBB\xBF{}").error().message, "byte-order mark at line 1, column 1 is not allowed");
  EXPECT_EQ(parse(nested(kMaxDepth + 1)).error().message, "nesting deeper than 128 levels");
  EXPECT_EQ(parse(std::string("[1,\n 2]\0x", 10)).error().message,
            "parse error at line 2, column 4: unexpected NUL byte");
}

// ---- typed readers, through one small record ----

enum class Color { Red, Green, Blue };
// Entries stand in the order of the enumerators, because the code below uses the enum's value as
// an index here. A new colour needs its text at the same position.
constexpr std::array<std::string_view, 3> kColorTexts{"red", "green", "blue"};

ReadResult read(const Value& v, Color& c) { return read_variant(v, c, kColorTexts); }

// The initialisers double as the defaults for members missing from the text, which is why the
// first rows of the table can expect version=1 and color=red.
struct Sample {
  std::uint64_t id = 0;
  std::vector<std::string> urls;
  std::optional<std::uint64_t> size;
  std::uint32_t version = 1;
  bool flag = false;
  Color color = Color::Red;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::uint64_t> limits;
};

// The order of the calls matters: the array form assigns elements by position in this order. With
// urls second and the last required one, an array needs at least two elements and may have at most
// eight. Moving a line here would change the meaning of existing array texts.
ReadResult read(const Value& v, Sample& s) {
  return RecordReader(v, "struct Sample")
      .required("id", &s.id)
      .required("urls", &s.urls)
      .field("size", &s.size)
      .field("version", &s.version)
      .field("flag", &s.flag)
      .field("color", &s.color)
      .field("headers", &s.headers)
      .field("limits", &s.limits)
      .finish();
}

// Flattens a record to one line so that a single string comparison covers each field. Headers keep
// the order of the text, while limits come out sorted by key because they sit in a std::map.
std::string summary(const Sample& s) {
  std::string headers;
  for (const auto& [name, value] : s.headers) headers += fmt::format("[{}={}]", name, value);
  std::string limits;
  for (const auto& [key, value] : s.limits) limits += fmt::format("[{}={}]", key, value);
  return fmt::format("id={} urls={} size={} version={} flag={} color={} headers={} limits={}", s.id,
                     fmt::join(s.urls, ","), s.size ? std::to_string(*s.size) : "none", s.version, s.flag,
                     kColorTexts[static_cast<std::size_t>(s.color)], headers, limits);
}

// The "ok " prefix keeps a record from being mistaken for an error message, so one expected string
// can describe either outcome.
std::string read_sample(std::string_view text) {
  auto r = from_text<Sample>(text);
  return r ? "ok " + summary(*r) : r.error().message;
}

TEST(JsonReader, RecordTable) {
  const std::string defaults = "size=none version=1 flag=false color=red headers= limits=";
  // Repeats are treated by where they occur. In limits, eth0 given as 5 and then 6 ends as 6; an
  // unknown key such as x may come twice; but a declared field given twice is an error, even when
  // the first was null, and the second value is not examined. A whole number too large for 64 bits
  // is still reported as an integer, although the document holds it as a Float, while 1.0 and 1e3
  // are refused by type.
  const std::pair<std::string, std::string> cases[] = {
      // Defaults, member order, unknown keys.
      {R"({"id":1,"urls":[]})", "ok id=1 urls= " + defaults},
      {R"({"urls":["a","b"],"id":18446744073709551615})", "ok id=18446744073709551615 urls=a,b " + defaults},
      {R"({"x":{"deep":[1,{"y":null}]},"id":1,"urls":[],"id2":"skipped","x":true})", "ok id=1 urls= " + defaults},
      {R"({"id":1,"urls":[],"size":null})", "ok id=1 urls= " + defaults},
      {R"({"id":1,"urls":["u"],"size":7,"version":2,"flag":true,"color":"blue","headers":[["A","1"],["B","2"]],)"
       R"("limits":{"eth0":5,"wlan0":0,"eth0":6}})",
       "ok id=1 urls=u size=7 version=2 flag=true color=blue headers=[A=1][B=2] limits=[eth0=6][wlan0=0]"},
      {R"({"id":1,"urls":[],"color":{"green":null}})",
       "ok id=1 urls= size=none version=1 flag=false color=green headers= limits="},
      // Missing and repeated members.
      {R"({"urls":[]})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":1,"urls":[],"id":1})", "duplicate field `id`"},
      {R"({"id":1,"urls":[],"size":null,"size":"not read"})", "duplicate field `size`"},
      // Integers: unsigned, whole, in range.
      {R"({"id":-1,"urls":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":-0,"urls":[]})", "invalid value: integer `-0`, expected u64"},
      {R"({"id":1.0,"urls":[]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":1e3,"urls":[]})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"id":18446744073709551616,"urls":[]})", "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"id":1,"urls":[],"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"1","urls":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"id":null,"urls":[]})", "invalid type: null, expected u64"},
      {R"({"id":1,"urls":[],"size":-5})", "invalid value: integer `-5`, expected u64"},
      // Other wrong types.
      {R"({"id":1,"urls":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":1,"urls":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":1,"urls":[],"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":1,"urls":[],"headers":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id":1,"urls":[],"headers":[{"A":"1"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"id":1,"urls":[],"limits":[]})", "invalid type: sequence, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      // Variants: exact texts, one-member object form.
      {R"({"id":1,"urls":[],"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"id":1,"urls":[],"color":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"id":1,"urls":[],"color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"urls":[],"color":{"red":null,"blue":null}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"urls":[],"color":{"red":1}})", "invalid type: integer `1`, expected unit"},
      // The array form: member values in declared order, up to the last
      // required one at least.
      {R"([5,["u"]])", "ok id=5 urls=u " + defaults},
      {R"([5,["u"],null,3,true,"green",[],{"a":1}])",
       "ok id=5 urls=u size=none version=3 flag=true color=green headers= limits=[a=1]"},
      {R"([5])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"([5,[],null,3,true,"green",[],{},0])", "invalid length 9, expected struct Sample with 8 elements"},
      {R"([5,[],"big"])", "invalid type: string \"big\", expected u64"},
      // Syntax comes first.
      {R"({"id":1,"urls":[]} x)",
       "parse error at line 1, column 20: syntax error while parsing value - invalid literal; "
       "last read: '\"urls\":[]} x'; expected end of input"},
      {"\xEF\xBB\xBF{\"id\":1,\"urls\":[]}", "byte-order mark at line 1, column 1 is not allowed"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sample(text), expected) << text;
}

// A tagged value whose content may come before its tag: borrow the content
// and read it once the tag is known.
struct Shape {
  enum class Mode { Auto, Only } mode = Mode::Auto;
  std::vector<std::string> names;
};

ReadResult read(const Value& v, Shape& s) {
  // The position of each text matches the enumerator in Mode: auto is 0 and only is 1.
  static constexpr std::array<std::string_view, 2> kModes{"auto", "only"};
  // Both start as null, and a member that is absent leaves its pointer so. They point into the
  // document behind v and are used only during this call.
  const Value* mode = nullptr;
  const Value* names = nullptr;
  // The result has to be checked before mode is dereferenced: only a successful finish()
  // guarantees that the required member was found and the pointer set.
  if (auto r = RecordReader(v, "adjacently tagged enum Shape").required("mode", &mode).field("names", &names).finish();
      !r) {
    return r;
  }
  if (auto r = read_variant(*mode, s.mode, kModes); !r) return r;
  // For auto, names may be missing or null, and anything else is refused, even an empty array.
  if (s.mode == Shape::Mode::Auto) return names ? expect_null(*names, "unit variant Shape::Auto") : ReadResult{};
  // Whether names is required depends on the tag, so the record reader is told it is optional and
  // the check is made here.
  if (!names) return missing_field("names");
  return read(*names, s.names);
}

TEST(JsonReader, ContentReadAfterItsTag) {
  // Here names comes before mode in the text, so its content cannot be judged when it is first
  // met.
  EXPECT_EQ(from_text<Shape>(R"({"names":["a","b"],"mode":"only"})")->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(from_text<Shape>(R"({"names":null,"mode":"auto"})"));
  EXPECT_EQ(from_text<Shape>(R"({"mode":"auto","names":[]})").error().message,
            "invalid type: sequence, expected unit variant Shape::Auto");
  EXPECT_EQ(from_text<Shape>(R"({"mode":"only"})").error().message, "missing field `names`");
  EXPECT_EQ(from_text<Shape>(R"({"names":[]})").error().message, "missing field `mode`");
}

// ---- the writer ----

Json write_sample(const Sample& s) {
  Json headers = Json::array();
  for (const auto& [name, value] : s.headers) headers.push_back(Json::array({text(name), text(value)}));
  // Starting from an explicit object makes a record without limits print {}, a form the reader
  // accepts as a map; in the same way the arrays print [] when their loops add nothing.
  Json limits = Json::object();
  for (const auto& [key, value] : s.limits) limits[key] = value;
  Json urls = Json::array();
  for (const auto& u : s.urls) urls.push_back(text(u));
  Json j;
  j["id"] = s.id;
  j["urls"] = std::move(urls);
  j["size"] = nullable(s.size);
  j["version"] = s.version;
  j["flag"] = s.flag;
  j["color"] = kColorTexts[static_cast<std::size_t>(s.color)];
  j["headers"] = std::move(headers);
  j["limits"] = std::move(limits);
  return j;
}

TEST(JsonWriter, PrettyAndCompactForms) {
  Sample s;
  // The largest 64-bit value cannot be held exactly by a double, so it shows that integers travel
  // through writer and reader without becoming one.
  s.id = std::numeric_limits<std::uint64_t>::max();
  // The end of this string mixes a two-byte UTF-8 character, which must be written as it is, with
  // a quote, a backslash and a control character, which must be escaped.
  s.urls = {"https://example.com/\xC3\xA9\"\\\x01"};
  s.headers = {{"Accept", "*/*"}};
  const Json j = write_sample(s);
  // The raw literal is interrupted for the UTF-8 bytes, as hexadecimal escapes have no effect
  // inside it. The escapes after them are meant literally: they are the characters expected in the
  // output.
  EXPECT_EQ(pretty(j), R"({
  "id": 18446744073709551615,
  "urls": [
    "https://example.com/)"
                       "\xC3\xA9"
                       R"(\"\\\u0001"
  ],
  "size": null,
  "version": 1,
  "flag": false,
  "color": "red",
  "headers": [
    [
      "Accept",
      "*/*"
    ]
  ],
  "limits": {}
})");
  const std::string c = compact(j);
  EXPECT_EQ(c, R"({"id":18446744073709551615,"urls":["https://example.com/)"
               "\xC3\xA9"
               R"(\"\\\u0001"],)"
               R"("size":null,"version":1,"flag":false,"color":"red","headers":[["Accept","*/*"]],"limits":{}})");
  // The compact text must be accepted by the reader and give the same record. The summaries are
  // compared because Sample has no equality operator.
  auto back = from_text<Sample>(c);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(summary(*back), summary(s));
}

TEST(JsonWriter, InvalidUtf8NeverReachesTheText) {
  // A path with invalid bytes is an error, since a replacement character would make it name a
  // different file. Plain text further down is repaired instead.
  EXPECT_EQ(path(std::filesystem::path("/tmp/\xFF")).error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(nullable_path(std::filesystem::path("dl\xC3")).error().message, "path contains invalid UTF-8 characters");
  // No path at all is not a failure: the call succeeds and gives null.
  EXPECT_EQ(compact(*nullable_path(std::nullopt)), "null");
  EXPECT_EQ(compact(*path("/home/\xC3\xA9")), "\"/home/\xC3\xA9\"");
  // E2 82 begins a three-byte character that z cuts off. The two bytes together become one U+FFFD,
  // written EF BF BD, and the z survives.
  EXPECT_EQ(compact(text("a\xE2\x82z")), "\"a\xEF\xBF\xBDz\"");
  EXPECT_EQ(compact(nullable(std::optional<std::string>("\xFF"))), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(compact(Json(std::string("raw\xFF"))), "\"raw\xEF\xBF\xBD\"");  // bypassed the helpers
  // JSON has no spelling for infinity or NaN, so both become null. 2.0 keeps its fraction, so that
  // it reads back as a Float and not as an integer.
  EXPECT_EQ(compact(Json::array({finite_or_null(1.5), finite_or_null(std::numeric_limits<double>::infinity()),
                                 finite_or_null(std::numeric_limits<double>::quiet_NaN()), finite_or_null(2.0)})),
            "[1.5,null,null,2.0]");
}

}  // namespace
}  // namespace kelp::base::json
