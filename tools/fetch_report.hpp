#pragma once
// What kelp-fetch prints: one compact JSON line per item,
//   {"id":..,"status":..,"path":..,"size":..,"error":..,"notes":[..],"seconds":..,
//    "routes":[{"id":..,"bytes":..,"error":..}],"max_connections":..}
// The job's snapshots are gone once its outcome is recorded, so the tracker
// keeps each item's route lines, its last notes and the most connections any
// snapshot showed. The route lines are those of the last snapshot that has
// any: the reports of a probe round or of the checksum check carry none, and
// the route figures of the tick before are the ones a benchmark wants. The
// notes and the routes' errors say why an item that is still running when
// the run is cut short has not finished.
// Not thread-safe: the driver's one task feeds and reads it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/download/snapshot.hpp"
#include "engine/manager/views.hpp"

namespace kelp::tools {

class FetchTracker {
 public:
  void see(engine::DownloadId id, const engine::Snapshot& snapshot);
  // Takes the snapshot of a view that has one.
  void see(const engine::ItemView& view);

  // The item's line, without a line break; `seconds` is the run's wall time.
  std::string line(const engine::ItemView& view, double seconds) const;

 private:
  struct Seen {
    std::vector<engine::RouteStats> routes;
    std::vector<std::string> notes;
    std::uint64_t max_connections = 0;
  };
  std::map<engine::DownloadId, Seen> seen_;
};

}  // namespace kelp::tools
