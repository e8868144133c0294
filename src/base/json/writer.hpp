#pragma once
// Writing our records as JSON. Records build an `ordered_json` member by
// member in their declared order (so the text keeps that order), write every
// member, absent optionals as null, and integers as unsigned numbers.
//
// UTF-8: nlohmann's dump() throws on invalid UTF-8, and an exception must not
// be how a writer fails. So no text reaches a document unchecked:
//  - `text` is for values that are UTF-8 by contract (everything the program
//    holds as text); should one not be, each ill-formed part becomes U+FFFD
//    rather than failing the whole file;
//  - `path` is for file-system paths, which may be any bytes: a path that is
//    not UTF-8 fails with "path contains invalid UTF-8 characters" and the
//    caller writes nothing;
//  - `pretty` and `compact` dump with nlohmann's replacing error handler as
//    a last guard, so even a string that bypassed the helpers cannot throw.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json/error.hpp"
#include "base/result.hpp"

namespace kelp::base::json {

using Json = nlohmann::ordered_json;

Json text(std::string_view s);

Result<Json, Error> path(const std::filesystem::path& p);
Result<Json, Error> nullable_path(const std::optional<std::filesystem::path>& p);

// Null when absent; texts go through `text`, everything else through Json's
// own conversion (unsigned integers stay unsigned).
template <class T>
Json nullable(const std::optional<T>& v) {
  static_assert(!std::is_same_v<T, std::filesystem::path>, "paths may fail: use nullable_path");
  if (!v) return Json(nullptr);
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text(*v);
  } else {
    return Json(*v);
  }
}

// Non-finite numbers have no JSON form: they are written as null.
inline Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Two-space indented, "key": value, no final line break.
std::string pretty(const Json& j);
// No white space between tokens.
std::string compact(const Json& j);

}  // namespace kelp::base::json
