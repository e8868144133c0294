#include "base/json/writer.hpp"

#include "base/text/utf8.hpp"

namespace kelp::base::json {
namespace {

// Json converts to almost anything, Error included, so the result's
// converting constructor cannot tell the two apart: name the value side.
Result<Json, Error> ok(Json j) { return Result<Json, Error>(boost::system::in_place_value, std::move(j)); }

}  // namespace

Json text(std::string_view s) {
  if (is_valid_utf8(s)) return Json(std::string(s));
  return Json(decode_utf8_lossy(s));
}

Result<Json, Error> path(const std::filesystem::path& p) {
  const std::string& native = p.native();
  if (!is_valid_utf8(native)) return Error{"path contains invalid UTF-8 characters"};
  return ok(Json(native));
}

Result<Json, Error> nullable_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return ok(Json(nullptr));
  return path(*p);
}

std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kelp::base::json
