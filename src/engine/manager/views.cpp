#include "engine/manager/views.hpp"

#include <cmath>

namespace kelp::engine {

namespace {

using OJson = nlohmann::ordered_json;

OJson finite_or_null(double d) { return std::isfinite(d) ? OJson(d) : OJson(nullptr); }

std::string compact(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

}  // namespace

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
  o["size"] = s.size ? OJson(*s.size) : OJson(nullptr);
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

Result<std::string, json::ReadError> item_view_text(const ItemView& v) {
  auto dir = path_text(v.dir);
  if (!dir) return json::ReadError{std::string(kInvalidPathText)};
  OJson path = nullptr;
  if (v.path) {
    auto p = path_text(*v.path);
    if (!p) return json::ReadError{std::string(kInvalidPathText)};
    path = *p;
  }
  OJson o = OJson::object();
  o["id"] = v.id;
  o["urls"] = v.urls;
  o["dir"] = *dir;
  o["file_name"] = v.file_name;
  o["status"] = status_text(v.status);
  o["error"] = v.error ? OJson(*v.error) : OJson(nullptr);
  o["path"] = std::move(path);
  o["size"] = v.size ? OJson(*v.size) : OJson(nullptr);
  o["done"] = v.done;
  o["added_at"] = v.added_at;
  o["finished_at"] = v.finished_at ? OJson(*v.finished_at) : OJson(nullptr);
  o["snapshot"] = v.snapshot ? snapshot_json(*v.snapshot) : OJson(nullptr);
  return Result<std::string, json::ReadError>(boost::system::in_place_value, compact(o));
}

Result<std::string, json::ReadError> settings_text(const Settings& s) {
  auto o = settings_json(s);
  if (!o) return o.error();
  return Result<std::string, json::ReadError>(boost::system::in_place_value, compact(*o));
}

json::Read<Settings> read_page_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  return read_settings(*doc, SettingsOrigin::Page);
}

}  // namespace kelp::engine
