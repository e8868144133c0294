#pragma once
// What kelp-fetch prints: one compact JSON line per item,
//   {"id":..,"status":..,"path":..,"size":..,"error":..,"seconds":..,
//    "routes":[{"id":..,"bytes":..}],"max_connections":..}
// The job's snapshots are gone once its outcome is recorded, so the tracker
// keeps each item's last one and the most connections any of them showed.
// Not thread-safe: the driver's one task feeds and reads it.

#include <cstdint>
#include <map>
#include <string>

#include "engine/download/snapshot.hpp"
#include "engine/manager/views.hpp"

namespace kelp::tools {

class FetchTracker {
 public:
  void see(std::uint64_t id, const engine::Snapshot& snapshot);
  // Takes the snapshot of a view that has one.
  void see(const engine::ItemView& view);

  // The item's line, without a line break; `seconds` is the run's wall time.
  std::string line(const engine::ItemView& view, double seconds) const;

 private:
  struct Seen {
    engine::Snapshot last;
    std::uint64_t max_connections = 0;
  };
  std::map<std::uint64_t, Seen> seen_;
};

}  // namespace kelp::tools
