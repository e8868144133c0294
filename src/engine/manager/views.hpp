#pragma once
// The JSON forms the page receives and sends: a download as the page sees it
// (ItemView), live progress (Snapshot with its route lines) and the settings.
// All compact: no white space between tokens.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/manager/state_file.hpp"

namespace kelp::engine {

// Owns copies of everything, so it stays valid after the item changes; the
// snapshot, which no one changes once made, is shared rather than copied.
struct ItemView {
  std::uint64_t id = 0;
  std::vector<std::string> urls;
  std::filesystem::path dir;
  std::string file_name;  // the item's shown name, not the requested one
  Status status = Status::Queued;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> path;
  std::optional<std::uint64_t> size;
  std::uint64_t done = 0;
  std::uint64_t added_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::shared_ptr<const Snapshot> snapshot;

  // Every field, the snapshot by value.
  friend bool operator==(const ItemView& a, const ItemView& b);
};

nlohmann::ordered_json snapshot_json(const Snapshot& s);
// Fail only on a path that is not valid UTF-8 (kInvalidPathText).
Result<std::string, json::Error> item_view_text(const ItemView& v);
Result<std::string, json::Error> settings_text(const Settings& s);

}  // namespace kelp::engine
