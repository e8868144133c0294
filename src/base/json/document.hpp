#pragma once
// The parsed form of one JSON text, as the typed readers need it: members
// keep their order and duplicates (nlohmann's own types drop both), and each
// number keeps the kind it was written as, so "1", "-1", "1.0" and "1e3" stay
// apart. `parse` is strict: one value surrounded by JSON white space only, no
// byte-order mark, no comments, nesting at most 128 levels, strings (keys
// included) valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/result.hpp"

namespace kelp::base::json {

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // a non-negative integer that fits in 64 bits
  Negative,  // an integer written with "-" that fits in a signed 64-bit one ("-0" included)
  Float,     // a fraction or an exponent, or an integer too large for 64 bits
  String,
  Array,
  Object,
};

struct Member;

class Value {
 public:
  struct FloatNumber {
    double value;
    std::string text;  // as written in the input
  };

  Value();  // null
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value boolean(bool b);
  static Value unsigned_number(std::uint64_t n);
  static Value negative_number(std::int64_t n);
  static Value float_number(double v, std::string text);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors require the matching kind.
  bool as_boolean() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  const FloatNumber& as_float() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // First member named `key`, or nullptr (also for values that are not objects).
  const Value* find(std::string_view key) const;

 private:
  struct Make {};
  template <class T>
  Value(Make, T v);

  // Alternative order matches `Kind`.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, FloatNumber, std::string, std::vector<Value>,
               std::vector<Member>>
      data_;
};

struct Member {
  std::string key;
  Value value;
};

inline constexpr std::size_t kMaxDepth = 128;

// Errors carry the line and column of the fault (both from 1).
Result<Value, Error> parse(std::string_view text);

}  // namespace kelp::base::json
