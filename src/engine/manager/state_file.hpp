#pragma once
// The content of "downloads.json": the settings, the next id and every
// download, in queue order. The writer produces the pretty text (indent of
// two, members in declared order, absent optionals as null); the reader takes
// members in any order, skips unknown keys and refuses the file as a whole on
// the first violation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/document.hpp"
#include "base/json/error.hpp"
#include "base/result.hpp"
#include "engine/core/networks.hpp"
#include "engine/manager/download_id.hpp"
#include "engine/manager/seal.hpp"

namespace kelp::engine {

namespace json = base::json;

enum class Status : std::uint8_t { Queued = 0, Running = 1, Paused = 2, Completed = 3, Failed = 4 };
std::string_view status_text(Status s);

struct Settings {
  std::filesystem::path download_dir = ".";
  std::uint64_t max_concurrent = 3;
  std::uint64_t connections_per_network = 32;
  std::uint64_t speed_limit = 0;                        // bytes per second; 0 = none
  std::map<std::string, std::uint64_t> network_limits;  // route id -> bytes per second
  Networks networks;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// One download as saved.
struct Record {
  DownloadId id;
  std::vector<std::string> urls;
  std::filesystem::path dir;
  std::optional<std::string> file_name;
  Headers headers;
  std::optional<std::string> sealed_headers;
  std::optional<std::string> checksum;
  Status status = Status::Queued;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> path;
  std::optional<std::uint64_t> size;
  std::uint64_t done = 0;
  std::uint64_t added_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::string shown_name;

  friend bool operator==(const Record&, const Record&) = default;
};

// The clock of added_at and finished_at: whole seconds since the Unix epoch,
// 0 before it.
std::uint64_t unix_now();

struct Saved {
  Settings settings;
  std::uint64_t next_id = 0;
  std::vector<Record> items;
  // The state folder's key in its items' journals (owner_key), made once and
  // kept here so that it moves with the list. Written only when set, after
  // "items"; a reader that does not know it skips it, and a value that is
  // not text reads as none, so no list is lost over it.
  std::optional<std::string> state_key;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The writer's only failure.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The pretty text of the file, or kInvalidPathText.
Result<std::string, json::Error> write_saved(const Saved& saved);
Result<Saved, json::Error> read_saved(std::string_view text);

// The JSON trees of the parts that the page forms share. Fail on a path that
// is not valid UTF-8.
Result<nlohmann::ordered_json, json::Error> settings_json(const Settings& s);
nlohmann::ordered_json networks_json(const Networks& n);
// A path as a JSON string, or nothing when it is not valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);

enum class SettingsOrigin { File, Page };
Result<Settings, json::Error> read_settings(const json::Value& v, SettingsOrigin origin);
Result<Networks, json::Error> read_networks(const json::Value& v, SettingsOrigin origin);

}  // namespace kelp::engine
