/*
 * Turns items, their live progress and the settings into compact JSON text. item_view_text builds
 * the outer object from the record and nests what snapshot_json makes of the progress under
 * "snapshot", while settings_text does the same job for the settings alone. Absent values stay in
 * the object as null, so the set of keys does not change from item to item.
 */
#include "engine/manager/views.hpp"

#include "base/json/writer.hpp"

namespace kelp::engine {

namespace {

using json::finite_or_null;
using OJson = json::Json;

}  // namespace

// Two snapshots are compared by value, so separate copies with the same content are equal. When
// either pointer is null the pointers themselves are compared: two nulls match, one null does not.
bool operator==(const ItemView& a, const ItemView& b) {
  const bool same_snapshot = a.snapshot && b.snapshot ? *a.snapshot == *b.snapshot : a.snapshot == b.snapshot;
  return a.record == b.record && same_snapshot;
}

OJson snapshot_json(const Snapshot& s) {
  OJson routes = OJson::array();
  for (const auto& r : s.routes) {
    OJson o = OJson::object();
    o["id"] = r.id;
    o["label"] = r.label;
    o["bytes"] = r.bytes;
    // JSON has no form for NaN or infinity, so rates go through finite_or_null.
    o["rate"] = finite_or_null(r.rate);
    o["connections"] = r.connections;
    o["target"] = r.target;
    o["health"] = health_text(r.health);
    o["error"] = r.error ? OJson(*r.error) : OJson(nullptr);
    routes.push_back(std::move(o));
  }
  OJson map = OJson::array();
  // Widened so that each cell is written as a number: cells 0 and 2 become [0,2].
  for (std::uint8_t cell : s.map) map.push_back(static_cast<std::uint64_t>(cell));
  OJson o = OJson::object();
  o["phase"] = phase_text(s.phase);
  o["file_name"] = s.file_name;
  o["size"] = json::nullable(s.size);
  o["done"] = s.done;
  o["rate"] = finite_or_null(s.rate);
  o["eta_secs"] = s.eta_secs ? finite_or_null(*s.eta_secs) : OJson(nullptr);
  o["connections"] = s.connections;
  o["routes"] = std::move(routes);
  o["map"] = std::move(map);
  o["verdict"] = verdict_text(s.verdict);
  o["shared_uplink"] = s.shared_uplink;
  o["resumable"] = s.resumable;
  o["sources"] = s.sources;
  o["steals"] = s.steals;
  o["flush_ms"] = s.flush_ms;
  o["notes"] = s.notes;
  return o;
}

Result<std::string, json::Error> item_view_text(const ItemView& v) {
  const Record& r = v.record;
  // Both paths are converted before the object is built, because either can fail and end the call
  // with its error.
  auto dir = json::path(r.dir);
  if (!dir) return dir.error();
  auto path = json::nullable_path(r.path);
  if (!path) return path.error();
  OJson o = OJson::object();
  o["id"] = r.id.value;
  o["urls"] = r.urls;
  o["dir"] = std::move(*dir);
  o["file_name"] = r.shown_name;
  o["status"] = status_text(r.status);
  o["error"] = r.error ? OJson(*r.error) : OJson(nullptr);
  o["path"] = std::move(*path);
  o["size"] = json::nullable(r.size);
  o["done"] = r.done;
  o["added_at"] = r.added_at;
  o["finished_at"] = json::nullable(r.finished_at);
  o["snapshot"] = v.snapshot ? snapshot_json(*v.snapshot) : OJson(nullptr);
  return Result<std::string, json::Error>(boost::system::in_place_value, json::compact(o));
}

Result<std::string, json::Error> settings_text(const Settings& s) {
  auto o = settings_json(s);
  if (!o) return o.error();
  return Result<std::string, json::Error>(boost::system::in_place_value, json::compact(*o));
}

}  // namespace kelp::engine
