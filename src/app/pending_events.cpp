/*
 * Queues page events under one mutex, with an index from item id to queue position for replacing
 * payloads in place.
 */
#include "app/pending_events.hpp"

#include <utility>

namespace kelp::app {

bool PendingEvents::push(std::string_view name, std::string payload_json, std::optional<std::uint64_t> item) {
  base::MutexLock lock(mu_);
  const bool first = events_.empty();
  if (item) {
    auto [at, fresh] = item_at_.try_emplace(*item, events_.size());
    if (!fresh) {
      events_[at->second].payload_json = std::move(payload_json);
      return first;
    }
  } else {
    item_at_.clear();
  }
  events_.push_back(PageEvent{std::string(name), std::move(payload_json)});
  return first;
}

std::vector<PageEvent> PendingEvents::take() {
  base::MutexLock lock(mu_);
  // These positions refer to the vector handed out next; kept, they would point past the emptied
  // one.
  item_at_.clear();
  return std::exchange(events_, {});
}

}  // namespace kelp::app
