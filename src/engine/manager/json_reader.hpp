#pragma once
// A small JSON document for the typed readers of the state file and the page
// forms. Unlike a map-based document it keeps every member of an object in
// order, duplicates included, and the kind of every number (non-negative
// integer, negative integer, floating point), so that the readers can refuse
// a repeated key or a fraction where an integer belongs.
//
// Messages follow one pattern: "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: <found>,
// expected <what>", "invalid length N, expected <what>".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kelp::engine::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string text;
  std::vector<Value> elements;
  std::vector<Member> members;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// A reader's failure: the first violation found.
// Made only from a text itself (no conversions), so that a Result of a text,
// a path or a JSON tree never mistakes its value for an error.
struct ReadError {
  ReadError() = default;
  template <class S>
    requires std::is_same_v<std::decay_t<S>, std::string> || std::is_same_v<std::decay_t<S>, const char*>
  explicit ReadError(S&& m) : message(std::forward<S>(m)) {}
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = Result<T, ReadError>;

// Parses a whole text: JSON white space around tokens, nothing but white
// space after the value, no byte-order mark, nesting at most 128 deep.
Read<Value> parse(std::string_view text);

// How the found value is described in "invalid type: ..." ("string \"x\"",
// "integer `-1`", "floating point `1.5`", "null", "boolean `true`",
// "sequence", "map").
std::string describe(const Value& v);

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected);
ReadError invalid_length(std::size_t n, std::string_view expected);

Read<std::uint64_t> read_u64(const Value& v);
Read<std::string> read_string(const Value& v);
Read<std::vector<std::string>> read_strings(const Value& v);

// A record read either from an object (members in any order, unknown keys
// skipped, a repeated key fails, absent members keep their defaults or fail
// when required) or from an array of its member values in declared order.
template <class R>
struct Field {
  std::string_view key;
  bool required;  // object form: an absent member fails
  Read<void> (*read)(R& record, const Value& v);
};

struct RecordShape {
  std::string_view expecting;         // "struct Record"
  std::string_view length_expecting;  // "struct Record with 15 elements"
  std::size_t min_elements;           // array form: fewer fail with invalid length
};

template <class R>
Read<void> read_record(const Value& v, const RecordShape& shape, std::span<const Field<R>> fields,
                                      R& record) {
  if (v.kind == Value::Kind::Array) {
    if (v.elements.size() < shape.min_elements) return invalid_length(v.elements.size(), shape.length_expecting);
    if (v.elements.size() > fields.size()) return ReadError{"trailing elements in array"};
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      if (auto r = fields[i].read(record, v.elements[i]); !r) return r;
    }
    return {};
  }
  if (v.kind != Value::Kind::Object) return invalid_type(v, shape.expecting);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      if (auto r = fields[i].read(record, value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
  }
  return {};
}

// A unit variant named by its text, or by an object with exactly that one key
// and a null value. `expecting_type` names what a value of the wrong type was
// expected to be.
Read<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                               std::string_view expecting_type);

}  // namespace kelp::engine::json
