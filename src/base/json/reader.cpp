/*
 * Turns parsed JSON values into typed results and words the errors for those that do not fit. Each
 * reader checks the kind first and writes its output only on success; a mismatch goes through
 * describe, which names what was found. RecordReader::finish matches an object by key or an array
 * by position against its field list and hands each value to that field's reader, stopping at the
 * first error.
 */
#include "base/json/reader.hpp"

#include <fmt/format.h>

namespace kelp::base::json {
namespace {

// A number nlohmann could not hold as a 64-bit integer arrives as a float;
// its text tells whether it was written as an integer.
bool written_as_integer(const Value::FloatNumber& f) { return f.text.find_first_of(".eE") == std::string::npos; }

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return v.as_boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v.as_unsigned());
    case Kind::Negative:
      // An int64 cannot hold a negative zero, so the sign is put back by hand; a plain "0" arrives
      // as Unsigned.
      return v.as_negative() == 0 ? std::string("integer `-0`") : fmt::format("integer `{}`", v.as_negative());
    case Kind::Float:
      return fmt::format("{} `{}`", written_as_integer(v.as_float()) ? "integer" : "floating point", v.as_float().text);
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, v.as_string());
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key)}; }

Error unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string list;
  for (const std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return Error{fmt::format("unknown variant `{}`, expected one of {}", text, list)};
}

ReadResult expect_null(const Value& v, std::string_view expected) {
  if (v.is_null()) return {};
  return invalid_type(v, expected);
}

ReadResult read(const Value& v, bool& out) {
  if (v.kind() != Kind::Boolean) return invalid_type(v, "a boolean");
  out = v.as_boolean();
  return {};
}

ReadResult read(const Value& v, std::string& out) {
  if (v.kind() != Kind::String) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

ReadResult read(const Value& v, std::filesystem::path& out) {
  if (v.kind() != Kind::String) return invalid_type(v, "path string");
  out = std::filesystem::path(v.as_string());
  return {};
}

ReadResult read(const Value& v, const Value*& out) {
  // Hands out a pointer into the document, not a copy: it is good only while that value stays
  // alive and in place.
  out = &v;
  return {};
}

namespace detail {

// The error tells a wrong size from a wrong type. With max 255, 256 and -1 are invalid values, but
// 1.0 is an invalid type even though it is whole. "-0" is refused too, since it arrives as
// Negative.
ReadResult read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() > max) return invalid_value(v, name);
      out = v.as_unsigned();
      return {};
    case Kind::Negative:
      return invalid_value(v, name);
    case Kind::Float:
      // 18446744073709551616 is one past the 64-bit range and arrives as a float, yet it is an
      // integer that is too large, not a wrong type.
      if (written_as_integer(v.as_float())) return invalid_value(v, name);
      return invalid_type(v, name);
    default:
      return invalid_type(v, name);
  }
}

}  // namespace detail

// Accepts a variant as "name" or as {"name": null} and returns its position in names, so the
// caller's order of names must match what it does with the index.
Result<std::size_t, Error> read_variant_index(const Value& v, std::span<const std::string_view> names,
                                              std::string_view expected) {
  const std::string* text = nullptr;
  if (v.kind() == Kind::String) {
    text = &v.as_string();
  } else if (v.kind() == Kind::Object) {
    if (v.members().size() != 1) return invalid_value(v, "map with a single key");
    text = &v.members().front().key;
  } else {
    return invalid_type(v, expected);
  }
  std::size_t index = 0;
  while (index < names.size() && names[index] != *text) ++index;
  if (index == names.size()) return unknown_variant(*text, names);
  if (v.kind() == Kind::Object) {
    if (auto r = expect_null(v.members().front().value, "unit"); !r) return r.error();
  }
  return index;
}

ReadResult RecordReader::finish() {
  if (value_.kind() == Kind::Object) {
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& m : value_.members()) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != m.key) ++i;
      if (i == fields_.size()) continue;  // unknown keys are skipped
      // Checked before the read, so a repeated key never overwrites the first value. Repeated
      // unknown keys pass.
      if (seen[i]) return duplicate_field(m.key);
      seen[i] = true;
      if (auto r = fields_[i].read(m.value); !r) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) return missing_field(fields_[i].key);
    }
    return {};
  }
  if (value_.kind() == Kind::Array) {
    const auto& items = value_.items();
    // One past the last required field: required, optional, required needs 3 elements, because
    // position alone cannot skip the middle one; required, optional needs 1.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required) needed = i + 1;
    }
    const std::size_t present = std::min(items.size(), fields_.size());
    for (std::size_t i = 0; i < present; ++i) {
      if (auto r = fields_[i].read(items[i]); !r) return r;
    }
    // The length is judged after the elements are read, so a bad element is reported ahead of a
    // wrong count. Trailing optional fields may be left out, but extra elements are refused,
    // unlike unknown keys in an object.
    if (items.size() < needed || items.size() > fields_.size()) {
      return invalid_length(items.size(), fmt::format("{} with {} elements", expected_, fields_.size()));
    }
    return {};
  }
  return invalid_type(value_, expected_);
}

}  // namespace kelp::base::json
