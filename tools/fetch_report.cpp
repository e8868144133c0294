/*
 * Folds the snapshots of a run into one record per item id, then joins that record with the item's
 * latest view to make its JSON line. Both see() overloads end in the same update, and line() reads
 * without changing anything, so it can be called again later. Free text goes through lossy
 * decoding first, because dump() throws on a string that is not valid UTF-8.
 */
#include "fetch_report.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/manager/state_file.hpp"

namespace kelp::tools {

namespace {

using Json = nlohmann::ordered_json;

// A path that is not UTF-8 still gets a line; its odd bytes show as U+FFFD.
Json path_json(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  if (auto text = engine::path_text(*p)) return *text;
  return base::decode_utf8_lossy(p->native());
}

// Texts from a server may hold anything; the line must stay valid JSON.
Json text_json(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return base::decode_utf8_lossy(*s);
}

}  // namespace

void FetchTracker::see(engine::DownloadId id, const engine::Snapshot& snapshot) {
  Seen& s = seen_[id];
  // An empty route list leaves the earlier one standing, whereas the notes are replaced even by an
  // empty list.
  if (!snapshot.routes.empty()) s.routes = snapshot.routes;
  s.notes = snapshot.notes;
  // A running peak: counts of 4, 8 and 3 leave 8.
  s.max_connections = std::max(s.max_connections, snapshot.connections);
}

void FetchTracker::see(const engine::ItemView& view) {
  if (view.snapshot) see(view.record.id, *view.snapshot);
}

std::string FetchTracker::line(const engine::ItemView& view, double seconds) const {
  Json routes = Json::array();
  Json notes = Json::array();
  std::uint64_t max_connections = 0;
  // An item that never had a snapshot has no entry; it gets empty arrays and 0 rather than missing
  // keys.
  if (auto it = seen_.find(view.record.id); it != seen_.end()) {
    for (const auto& r : it->second.routes) {
      routes.push_back(Json{{"id", base::decode_utf8_lossy(r.id)}, {"bytes", r.bytes}, {"error", text_json(r.error)}});
    }
    for (const auto& note : it->second.notes) notes.push_back(base::decode_utf8_lossy(note));
    max_connections = it->second.max_connections;
  }
  Json j;
  j["id"] = view.record.id.value;
  j["status"] = std::string(engine::status_text(view.record.status));
  j["path"] = path_json(view.record.path);
  j["size"] = view.record.size ? Json(*view.record.size) : Json(nullptr);
  j["error"] = text_json(view.record.error);
  j["notes"] = std::move(notes);
  // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  j["seconds"] = std::round(seconds * 1000) / 1000;
  j["routes"] = std::move(routes);
  j["max_connections"] = max_connections;
  return j.dump();
}

}  // namespace kelp::tools
