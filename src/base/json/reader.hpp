#pragma once
// Typed readers over the JSON document: the one place where the rules for
// reading our records live, so the state file, the page forms, the journal and
// the command arguments fail alike and with the same texts.
//
// A record declares its members once, in their written order:
//
//   ReadResult read(const json::Value& v, Journal& j) {
//     return json::RecordReader(v, "struct Journal")
//         .required("version", &j.version)
//         .required("urls", &j.urls)
//         .field("size", &j.size)            // std::optional: null or absent = none
//         .required("file_name", &j.file_name)
//         .required("done", &j.done, read_done)  // own reader for one member
//         .finish();
//   }
//
// Put such a `read` next to the record (argument-dependent lookup finds it, so
// records nest: a `std::vector<Record>` member just works). The reader writes
// into a value that already holds the defaults: an absent `field` keeps what
// it had, an absent `required` member fails with "missing field `x`", a key
// given twice fails with "duplicate field `x`", unknown keys are skipped.
// The array form of a record (its member values in declared order) is read
// too: it may stop after the last required member, never earlier.
// `from_text<T>(text)` parses and reads in one step.
//
// Integers are unsigned only: a negative number, a fraction or an exponent
// ("1.0", "1e3") and a value too large for the target fail. Messages follow
// one pattern: "invalid type: <found>, expected <what>", "invalid value: ...",
// "invalid length N, expected ...", "unknown variant `x`, expected one of
// `a`, `b`". Readers report the first violation and stop.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/document.hpp"
#include "base/json/error.hpp"
#include "base/result.hpp"

namespace kelp::base::json {

using ReadResult = Result<void, Error>;

// What was found, for the first placeholder of the "invalid ..." messages:
// "null", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view text, std::span<const std::string_view> names);

// Fails unless `v` is null ("invalid type: ..., expected <expected>").
ReadResult expect_null(const Value& v, std::string_view expected);

// ---- readers of single values; `out` is only written on success ----

ReadResult read(const Value& v, bool& out);
ReadResult read(const Value& v, std::string& out);
ReadResult read(const Value& v, std::filesystem::path& out);
// Borrows the value for reading later (e.g. content that depends on a tag
// that may come after it); the pointer is valid while the document lives.
ReadResult read(const Value& v, const Value*& out);

namespace detail {
ReadResult read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out);
template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1)
    return "u8";
  else if constexpr (sizeof(T) == 2)
    return "u16";
  else if constexpr (sizeof(T) == 4)
    return "u32";
  else
    return "u64";
}
template <class T>
concept Unsigned = std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char8_t> &&
                   !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
template <class M>
concept StringMap = std::same_as<typename M::key_type, std::string> &&
                    requires(M m, typename M::mapped_type v) { m.insert_or_assign(std::string(), std::move(v)); };
}  // namespace detail

template <detail::Unsigned T>
ReadResult read(const Value& v, T& out) {
  std::uint64_t n = 0;
  if (auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::unsigned_name<T>(), n); !r) return r;
  out = static_cast<T>(n);
  return {};
}

// Declared before their definitions so that they find one another whatever
// the nesting (std::vector<std::pair<...>>, std::optional<std::vector<...>>).
template <class T>
ReadResult read(const Value& v, std::optional<T>& out);
template <class T>
ReadResult read(const Value& v, std::vector<T>& out);
template <class A, class B>
ReadResult read(const Value& v, std::pair<A, B>& out);
template <detail::StringMap M>
ReadResult read(const Value& v, M& out);

// null is none; anything else must be a T.
template <class T>
ReadResult read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
ReadResult read(const Value& v, std::vector<T>& out) {
  if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T value{};
    if (auto r = read(item, value); !r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// A two-element array.
template <class A, class B>
ReadResult read(const Value& v, std::pair<A, B>& out) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (v.kind() != Kind::Array) return invalid_type(v, kExpected);
  if (v.items().size() != 2) return invalid_length(v.items().size(), kExpected);
  std::pair<A, B> value{};
  if (auto r = read(v.items()[0], value.first); !r) return r;
  if (auto r = read(v.items()[1], value.second); !r) return r;
  out = std::move(value);
  return {};
}

// An object read as a map from key to value: no record, so a key given twice
// is no error; the later value counts.
template <detail::StringMap M>
ReadResult read(const Value& v, M& out) {
  if (v.kind() != Kind::Object) return invalid_type(v, "a map");
  M map;
  for (const Member& m : v.members()) {
    typename M::mapped_type value{};
    if (auto r = read(m.value, value); !r) return r;
    map.insert_or_assign(m.key, std::move(value));
  }
  out = std::move(map);
  return {};
}

// An enumeration written as its text, or as an object with exactly one member
// whose key is the text and whose value is null. Texts compare exactly.
// `expected` names the wanted thing when the value is neither.
Result<std::size_t, Error> read_variant_index(const Value& v, std::span<const std::string_view> names,
                                              std::string_view expected = "variant identifier");

// For enumerations whose values are 0, 1, ... in the order of `names`.
template <class E>
  requires std::is_enum_v<E>
ReadResult read_variant(const Value& v, E& out, std::span<const std::string_view> names,
                        std::string_view expected = "variant identifier") {
  auto index = read_variant_index(v, names, expected);
  if (!index) return index.error();
  out = static_cast<E>(*index);
  return {};
}

// Reads one record (see the top of this file). Keys must outlive the reader;
// string literals do. Declarations are cheap; `finish` does the one walk.
// On failure the record may be partly written: callers discard it.
class RecordReader {
 public:
  // `expected` names the record in messages: "struct Settings".
  RecordReader(const Value& v, std::string_view expected) : value_(v), expected_(expected) {}

  // Absent: `out` keeps its value.
  template <class T>
  RecordReader& field(std::string_view key, T* out) {
    return add(key, false, [out](const Value& v) { return read(v, *out); });
  }
  // Absent: "missing field `key`".
  template <class T>
  RecordReader& required(std::string_view key, T* out) {
    return add(key, true, [out](const Value& v) { return read(v, *out); });
  }
  // With a reader of its own: `reader(const Value&, T&) -> ReadResult`.
  template <class T, class F>
  RecordReader& field(std::string_view key, T* out, F reader) {
    return add(key, false, [out, reader](const Value& v) -> ReadResult { return reader(v, *out); });
  }
  template <class T, class F>
  RecordReader& required(std::string_view key, T* out, F reader) {
    return add(key, true, [out, reader](const Value& v) -> ReadResult { return reader(v, *out); });
  }

  ReadResult finish();

 private:
  struct Field {
    std::string_view key;
    bool required;
    std::function<ReadResult(const Value&)> read;
  };

  RecordReader& add(std::string_view key, bool required, std::function<ReadResult(const Value&)> fn) {
    fields_.push_back(Field{key, required, std::move(fn)});
    return *this;
  }

  const Value& value_;
  std::string_view expected_;
  std::vector<Field> fields_;
};

// Parses `text` and reads a T (default-constructed first) with `read`.
template <class T>
Result<T, Error> from_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  T out{};
  if (auto r = read(*doc, out); !r) return r.error();
  return out;
}

}  // namespace kelp::base::json
