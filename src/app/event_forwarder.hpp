#pragma once
// Carries the manager's change events to the page: one page event per
// message, in order (an item's state through Emitter::emit_item, which may
// let a newer one replace it), and one "kelp://resync" whenever this
// receiver fell behind and lost messages. A change in whether the list can be saved goes
// as "kelp://notice", a message for the message line: {"text", "bad"}.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/emitter.hpp"
#include "base/async/broadcast.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::app {

inline constexpr std::string_view kNoticeEvent = "kelp://notice";

// The payload of a notice: {"text", "bad"}, `bad` for a failure.
std::string notice_json(std::string_view text, bool bad);

// The page event for one message, or nothing when its payload cannot be
// written (a path that is not UTF-8).
std::optional<std::pair<std::string, std::string>> page_event(const engine::Event& event);

// Runs until the channel closes; emits nothing for the close.
boost::asio::awaitable<void> forward_events(Emitter& emitter, base::BroadcastReceiver<engine::Event> events);

}  // namespace kelp::app
