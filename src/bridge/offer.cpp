/*
 * Reads a browser offer out of a request body. read maps the JSON members to an Offer, and
 * read_offer_ts parses the same body on its own, so it finds the signing time whether or not the
 * other members are valid.
 */
#include "bridge/offer.hpp"

#include "base/json/reader.hpp"

namespace kelp::bridge {

namespace json = base::json;

json::ReadResult read(const json::Value& v, Offer& out) {
  return json::RecordReader(v, "struct Offer")
      .field("url", &out.url)
      .field("file_name", &out.file_name)
      .field("referrer", &out.referrer)
      .field("cookie", &out.cookie)
      .field("user_agent", &out.user_agent)
      .finish();
}

Result<Offer, json::Error> read_offer(std::string_view body) { return json::from_text<Offer>(body); }

std::optional<std::uint64_t> read_offer_ts(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || doc->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* ts = nullptr;
  for (const json::Member& m : doc->members()) {
    // A later duplicate overwrites an earlier one: {"ts":1,"ts":2} gives 2.
    if (m.key == "ts") ts = &m.value;
  }
  if (ts == nullptr || ts->kind() != json::Kind::Unsigned) return std::nullopt;
  return ts->as_unsigned();
}

}  // namespace kelp::bridge
