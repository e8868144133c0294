/*
 * Supplies the fixed texts for the report enums, words the job's notes, and builds a job's first
 * kind of report. That report sets only phase, counted, name and notes, and leaves the other
 * fields at their member defaults.
 */
#include "engine/download/snapshot.hpp"

#include <fmt/format.h>

#include "base/url/url.hpp"
#include "engine/storage/file_name.hpp"

namespace kelp::engine {

std::string_view phase_text(Phase p) {
  switch (p) {
    case Phase::Probing:
      return "probing";
    case Phase::Downloading:
      return "downloading";
    case Phase::Retrying:
      return "retrying";
    case Phase::WaitingForNetwork:
      return "waiting_for_network";
    case Phase::Verifying:
      return "verifying";
  }
  // Each enumerator returns above, so only a value cast from outside them gets here; it reads as
  // Snapshot's default phase.
  return "probing";
}

std::string_view verdict_text(Verdict v) {
  switch (v) {
    case Verdict::Network:
      return "network";
    case Verdict::ServerPerConnection:
      return "server_per_connection";
    case Verdict::ServerRefusing:
      return "server_refusing";
    case Verdict::ServerSingleStream:
      return "server_single_stream";
    case Verdict::Disk:
      return "disk";
    case Verdict::UserLimit:
      return "user_limit";
  }
  return "network";
}

std::string_view health_text(Health h) {
  switch (h) {
    case Health::Active:
      return "active";
    case Health::Idle:
      return "idle";
    case Health::Retrying:
      return "retrying";
  }
  return "active";
}

namespace notes {
std::string probe_failed(std::string_view failure) { return fmt::format("probe failed: {}", failure); }
std::string mirror_different_file(std::string_view host) {
  return fmt::format("mirror skipped (different file): {}", host);
}
// The failure goes in the brackets: "timeout" and "host" give "mirror skipped (timeout): host".
std::string mirror_failed(std::string_view failure, std::string_view host) {
  return fmt::format("mirror skipped ({}): {}", failure, host);
}
std::string link_left_out(std::string_view failure, std::string_view link) {
  return fmt::format("link left out ({}): {}", failure, link);
}
}  // namespace notes

Snapshot new_snapshot(const std::optional<std::string>& file_name, const base::Url& primary, Phase phase,
                      const std::vector<std::string>& current_notes) {
  Snapshot s;
  s.phase = phase;
  // The member default is true, under which done = 0 would pass for a real count.
  s.counted = false;
  // Tests presence, not content: a name that is present but empty still keeps the link from being
  // consulted.
  if (file_name) {
    s.file_name = *file_name;
  } else if (auto name = name_from_url(primary)) {
    s.file_name = std::move(*name);
  }
  // Copied, so notes the job adds later do not change this report.
  s.notes = current_notes;
  return s;
}

}  // namespace kelp::engine
