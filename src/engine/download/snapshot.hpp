#pragma once
// Snapshot: the live progress report of one running download. The job makes
// one at each of its report points and hands it to its ProgressSink; the
// manager keeps the latest in the item and forwards it to the page. A value
// type: copies own everything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::base {
class Url;
}

namespace kelp::engine {

enum class Phase : std::uint8_t { Probing, Downloading, Retrying, WaitingForNetwork, Verifying };
enum class Verdict : std::uint8_t {
  Network,
  ServerPerConnection,
  ServerRefusing,
  ServerSingleStream,
  Disk,
  UserLimit,
};
enum class Health : std::uint8_t { Active, Idle, Retrying };

// The texts the page receives ("waiting_for_network", "server_single_stream", ...).
std::string_view phase_text(Phase p);
std::string_view verdict_text(Verdict v);
std::string_view health_text(Health h);

// One line per route of the job.
struct RouteStats {
  std::string id;
  std::string label;
  std::uint64_t bytes = 0;  // received over the route by this job
  double rate = 0;          // bytes per second
  std::uint64_t connections = 0;
  std::uint64_t target = 0;  // connections the route may keep
  Health health = Health::Active;
  std::optional<std::string> error;  // the route's last failure

  friend bool operator==(const RouteStats&, const RouteStats&) = default;
};

struct Snapshot {
  Phase phase = Phase::Probing;
  std::string file_name;
  std::optional<std::uint64_t> size;
  std::uint64_t done = 0;  // bytes handed to the disk writer
  // False in a report made before the job has read what its file holds (the
  // probe, a wait for a network): its done and size then say nothing about
  // the bytes on disk.
  bool counted = true;
  double rate = 0;
  std::optional<double> eta_secs;
  std::uint64_t connections = 0;
  std::vector<RouteStats> routes;
  std::vector<std::uint8_t> map;  // coverage cells, 0 (nothing) to 255 (all)
  Verdict verdict = Verdict::Network;
  bool shared_uplink = false;
  bool resumable = true;
  std::uint64_t sources = 1;
  std::uint64_t steals = 0;
  std::uint32_t flush_ms = 0;
  std::vector<std::string> notes;  // oldest first

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The texts of the job's notes.
namespace notes {
std::string probe_failed(std::string_view failure);
inline constexpr std::string_view kSingleStream = "server does not support resuming; using one connection";
inline constexpr std::string_view kRangesIgnored = "server stopped honouring range requests; using one connection";
inline constexpr std::string_view kStartedOver =
    "server does not support resuming; started again from the beginning on one connection";
std::string mirror_different_file(std::string_view host);
std::string mirror_failed(std::string_view failure, std::string_view host);
std::string link_left_out(std::string_view failure, std::string_view link);
inline constexpr std::string_view kMirrorDropped = "a mirror stopped working and was dropped";
inline constexpr std::string_view kRateLimited = "server limits requests; using fewer, longer ones";
inline constexpr std::string_view kWaitingForNetwork = "waiting for a network";
}  // namespace notes

// The report of a job without loop figures yet: the request's file name, else
// the name in the primary link, else empty; everything else at its start
// value (resumable, one source), and not counted.
Snapshot new_snapshot(const std::optional<std::string>& file_name, const base::Url& primary, Phase phase,
                      const std::vector<std::string>& current_notes);

}  // namespace kelp::engine
