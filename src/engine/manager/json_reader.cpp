/*
 * Builds a Value tree from JSON text and words the errors of the typed readers that run over it.
 * parse() lets nlohmann's SAX parser drive Builder, which keeps the open arrays and objects on its
 * own stack and hands each finished value to its parent; a callback that returns false ends the
 * parse. The read functions then check a Value's kind before they take the field that belongs to
 * it, and report a mismatch as a ReadError.
 */
#include "engine/manager/json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelp::engine::json {

namespace {

// Deeper nesting is refused so that no reader or destructor recurses without
// bound on a hostile file.
constexpr std::size_t kMaxDepth = 128;

// For {"a":[1]} the object opens, "a" waits in keys_, the array opens and takes 1; end_array then
// moves the array into the object under "a", and end_object moves the object into root.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // nlohmann's lexer sends integers written with a minus sign here, -0 included, and the others to
  // number_unsigned.
  bool number_integer(number_integer_t n) override {
    Value v;
    v.kind = Value::Kind::Int;
    v.sint = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::UInt;
    v.uint = n;
    return put(std::move(v));
  }
  // An integer too large for 64 bits arrives here as well: 18446744073709551616 becomes a Float,
  // which read_u64 refuses.
  bool number_float(number_float_t n, const string_t&) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.real = n;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  // The key waits until its value is complete. Objects nested in that value push and pop their own
  // keys above it, so the last key is the right one again when put() needs it.
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = fmt::format("{} at byte {}", ex.what(), position);
    return false;
  }

  std::optional<Value> root;
  std::string error_;

 private:
  bool open(Value::Kind kind) {
    // Tested before the push, so 128 containers may be open at once and the 129th ends the parse.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  // The container must leave the stack before put() runs, so that back() is its parent, or the
  // stack is empty and it becomes the root.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.elements.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    }
    return true;
  }

  // Open containers, outermost first; a child is not linked to its parent until it closes.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

std::string format_float(double d) {
  // Whole numbers show their fraction, as a float does ("1.0").
  std::string s = fmt::format("{}", d);
  // The "n" keeps "nan" and "inf" as they are, and "e" does so for 1e+20; a 2 becomes "2.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Read<Value> parse(std::string_view text) {
  // The lexer would skip a byte-order mark; it is no JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return ReadError{"expected value at line 1 column 1"};
  Builder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || !builder.root) {
    // Partial trees are torn down level by level by the builder's own stack.
    return ReadError{builder.error_.empty() ? std::string("invalid JSON") : builder.error_};
  }
  return std::move(*builder.root);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.uint);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.sint);
    case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(v.real));
    // dump() adds the quotes and escapes; with the replace handler, invalid UTF-8 turns into
    // U+FFFD instead of throwing.
    case Value::Kind::String: return fmt::format("string {}", nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}
ReadError missing_field(std::string_view key) { return ReadError{fmt::format("missing field `{}`", key)}; }
ReadError duplicate_field(std::string_view key) { return ReadError{fmt::format("duplicate field `{}`", key)}; }
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return ReadError{fmt::format("unknown variant `{}`, expected one of {}", found, list)};
}
ReadError invalid_length(std::size_t n, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", n, expected)};
}

Read<std::uint64_t> read_u64(const Value& v) {
  // Only the kind decides, not the numeric value: 1.0 fails with "invalid type: floating point
  // `1.0`, expected u64".
  if (v.kind != Value::Kind::UInt) return invalid_type(v, "u64");
  return v.uint;
}

Read<std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  return Read<std::string>(boost::system::in_place_value, v.text);
}

// One element that is no string fails the whole list with that element's own error; an empty array
// gives an empty list.
Read<std::vector<std::string>> read_strings(const Value& v) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.elements.size());
  for (const auto& e : v.elements) {
    auto s = read_string(e);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Read<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                               std::string_view expecting_type) {
  // Points into `v`, so the name is compared without a copy.
  const std::string* text = nullptr;
  if (v.kind == Value::Kind::String) {
    text = &v.text;
  } else if (v.kind == Value::Kind::Object) {
    // {"a":null} names the variant "a"; an empty object or one with two members, even the same key
    // twice, fails here.
    if (v.members.size() != 1) return ReadError{"invalid value: map, expected map with a single key"};
    if (!v.members[0].value.is_null()) return invalid_type(v.members[0].value, "unit variant");
    text = &v.members[0].key;
  } else {
    return invalid_type(v, expecting_type);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The result is a position in `names`, so reordering that list changes what a caller gets. The
    // match is exact, case included.
    if (names[i] == *text) return i;
  }
  return unknown_variant(*text, names);
}

}  // namespace kelp::engine::json
