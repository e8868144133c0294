#pragma once
// The events on their way to the page, between the threads that send them
// and the UI thread that delivers them in one go.
//
// An item's newer state replaces its older one while that one still waits,
// in the older one's place: the page's row shows only the newest anyway, and
// a fast download must not queue one whole item per report. Every other
// event (a removal, the settings, a notice, a resync) is kept and ends the
// run of replacements: nothing sent after it moves in front of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"

namespace kelp::app {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

class PendingEvents {
 public:
  // Any thread. `item` names the download whose whole state the payload is,
  // for "kelp://item"; none for any other event. True when nothing was
  // waiting: the caller then arranges one take() on the delivering thread.
  bool push(std::string_view name, std::string payload_json, std::optional<std::uint64_t> item);
  // Everything waiting, oldest first; leaves nothing behind.
  std::vector<PageEvent> take();

 private:
  base::Mutex mu_;
  std::vector<PageEvent> events_ KELP_GUARDED_BY(mu_);
  // Where each item's state waits, for those sent since the last other event.
  std::unordered_map<std::uint64_t, std::size_t> item_at_ KELP_GUARDED_BY(mu_);
};

}  // namespace kelp::app
