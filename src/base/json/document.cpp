#include "base/json/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace kelp::base::json {

template <class T>
Value::Value(Make, T v) : data_(std::move(v)) {}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::boolean(bool b) { return Value(Make{}, b); }
Value Value::unsigned_number(std::uint64_t n) { return Value(Make{}, n); }
Value Value::negative_number(std::int64_t n) { return Value(Make{}, n); }
Value Value::float_number(double v, std::string text) { return Value(Make{}, FloatNumber{v, std::move(text)}); }
Value Value::string(std::string s) { return Value(Make{}, std::move(s)); }
Value Value::array() { return Value(Make{}, std::vector<Value>{}); }
Value Value::object() { return Value(Make{}, std::vector<Member>{}); }

const Value::FloatNumber& Value::as_float() const { return std::get<FloatNumber>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
const std::vector<Value>& Value::items() const { return std::get<std::vector<Value>>(data_); }
std::vector<Value>& Value::items() { return std::get<std::vector<Value>>(data_); }
const std::vector<Member>& Value::members() const { return std::get<std::vector<Member>>(data_); }
std::vector<Member>& Value::members() { return std::get<std::vector<Member>>(data_); }

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

// Builds the document from nlohmann's SAX events. Open containers are kept as
// pointers into their parents: a parent's vector only grows after the child
// has been closed, so those pointers stay valid while they are on the stack.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(std::int64_t n) { return add(Value::negative_number(n)); }
  bool number_unsigned(std::uint64_t n) { return add(Value::unsigned_number(n)); }
  bool number_float(double v, const std::string& text) { return add(Value::float_number(v, text)); }
  bool string(std::string& s) {
    if (!utf8_ok(s)) return false;
    return add(Value::string(std::move(s)));
  }
  bool binary(binary_t&) {
    error_ = Error{"binary values are not JSON"};
    return false;
  }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    if (!utf8_ok(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text already names line and column; drop its
    // "[json.exception.parse_error.101] " prefix, which means nothing to us.
    std::string_view what = ex.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error_ = Error{std::string(what)};
    return false;
  }

  Result<Value, Error> finish(bool ok) {
    if (!ok || !done_) return error_.message.empty() ? Error{"unexpected end of JSON input"} : error_;
    return std::move(root_);
  }

 private:
  // The lexer already refuses ill-formed UTF-8 and unpaired surrogate
  // escapes; this keeps the promise of the document independent of that.
  bool utf8_ok(const std::string& s) {
    if (is_valid_utf8(s)) return true;
    error_ = Error{"invalid UTF-8 in string"};
    return false;
  }

  bool add(Value v) {
    push(std::move(v));
    return true;
  }

  Value* push(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind() == Kind::Array) {
      top.items().push_back(std::move(v));
      return &top.items().back();
    }
    top.members().push_back(Member{std::move(key_), std::move(v)});
    return &top.members().back().value;
  }

  bool open(Value container) {
    if (stack_.size() == kMaxDepth) {
      error_ = Error{fmt::format("nesting deeper than {} levels", kMaxDepth)};
      return false;
    }
    Value* added = push(std::move(container));
    done_ = false;
    stack_.push_back(added);
    return true;
  }

  bool close() {
    stack_.pop_back();
    done_ = stack_.empty();
    return true;
  }

  Value root_;
  bool done_ = false;
  std::vector<Value*> stack_;
  std::string key_;
  Error error_;
};

}  // namespace

Result<Value, Error> parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; a BOM is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{"byte-order mark at line 1, column 1 is not allowed"};
  // nlohmann's lexer takes a NUL byte for the end of the input and would
  // accept "{}\0anything". No JSON text holds a raw NUL (not even inside a
  // string), so refuse it wherever it is.
  if (const auto nul = text.find('\0'); nul != text.npos) {
    const auto line_start = text.rfind('\n', nul);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    const auto column = line_start == text.npos ? nul + 1 : nul - line_start;
    return Error{fmt::format("parse error at line {}, column {}: unexpected NUL byte", line, column)};
  }
  Builder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  return builder.finish(ok);
}

}  // namespace kelp::base::json
