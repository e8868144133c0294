#include "engine/manager/views.hpp"

#include "base/json/writer.hpp"

namespace kelp::engine {

namespace {

using json::finite_or_null;
using OJson = json::Json;

}  // namespace

bool operator==(const ItemView& a, const ItemView& b) {
  const bool same_snapshot = a.snapshot && b.snapshot ? *a.snapshot == *b.snapshot : a.snapshot == b.snapshot;
  return a.id == b.id && a.urls == b.urls && a.dir == b.dir && a.file_name == b.file_name && a.status == b.status &&
         a.error == b.error && a.path == b.path && a.size == b.size && a.done == b.done && a.added_at == b.added_at &&
         a.finished_at == b.finished_at && same_snapshot;
}

OJson snapshot_json(const Snapshot& s) {
  OJson routes = OJson::array();
  for (const auto& r : s.routes) {
    OJson o = OJson::object();
    o["id"] = r.id;
    o["label"] = r.label;
    o["bytes"] = r.bytes;
    o["rate"] = finite_or_null(r.rate);
    o["connections"] = r.connections;
    o["target"] = r.target;
    o["health"] = health_text(r.health);
    o["error"] = r.error ? OJson(*r.error) : OJson(nullptr);
    routes.push_back(std::move(o));
  }
  OJson map = OJson::array();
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
  auto dir = json::path(v.dir);
  if (!dir) return dir.error();
  auto path = json::nullable_path(v.path);
  if (!path) return path.error();
  OJson o = OJson::object();
  o["id"] = v.id;
  o["urls"] = v.urls;
  o["dir"] = std::move(*dir);
  o["file_name"] = v.file_name;
  o["status"] = status_text(v.status);
  o["error"] = v.error ? OJson(*v.error) : OJson(nullptr);
  o["path"] = std::move(*path);
  o["size"] = json::nullable(v.size);
  o["done"] = v.done;
  o["added_at"] = v.added_at;
  o["finished_at"] = json::nullable(v.finished_at);
  o["snapshot"] = v.snapshot ? snapshot_json(*v.snapshot) : OJson(nullptr);
  return Result<std::string, json::Error>(boost::system::in_place_value, json::compact(o));
}

Result<std::string, json::Error> settings_text(const Settings& s) {
  auto o = settings_json(s);
  if (!o) return o.error();
  return Result<std::string, json::Error>(boost::system::in_place_value, json::compact(*o));
}

}  // namespace kelp::engine
