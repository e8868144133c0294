#pragma once
// The JSON forms the page receives and sends: a download as the page sees it
// (ItemView), live progress (Snapshot with its route lines) and the settings.
// All compact: no white space between tokens.

#include <memory>
#include <string>

#include "base/json/error.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/manager/state_file.hpp"

namespace kelp::engine {

// Owns a copy of the item's record, so it stays valid after the item changes;
// the snapshot, which no one changes once made, is shared rather than copied.
// The page sees the record's shown_name as the item's file name, and none of
// what only the job reads (the requested name, the headers, the checksum).
struct ItemView {
  Record record;
  std::shared_ptr<const Snapshot> snapshot;

  // The snapshot by value.
  friend bool operator==(const ItemView& a, const ItemView& b);
};

nlohmann::ordered_json snapshot_json(const Snapshot& s);
// Fail only on a path that is not valid UTF-8 (kInvalidPathText).
Result<std::string, json::Error> item_view_text(const ItemView& v);
Result<std::string, json::Error> settings_text(const Settings& s);

}  // namespace kelp::engine
