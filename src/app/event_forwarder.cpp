/*
 * Turns engine events from a broadcast channel into pairs of page event name and JSON text, and
 * hands them to the emitter. The receiving loop renders each event through a visitor, then sends
 * item states by id and the rest by name. An event that cannot be rendered is skipped without
 * ending the loop; a closed channel ends it.
 */
#include "app/event_forwarder.hpp"

#include <variant>

#include "base/json/writer.hpp"
#include "engine/manager/views.hpp"

namespace kelp::app {

std::string notice_json(std::string_view text, bool bad) {
  base::json::Json notice = base::json::Json::object();
  notice["text"] = base::json::text(text);
  notice["bad"] = bad;
  return base::json::compact(notice);
}

std::optional<std::pair<std::string, std::string>> page_event(const engine::Event& event) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  return std::visit(
      [](const auto& e) -> Out {
        using T = std::decay_t<decltype(e)>;
        // Each branch compiles only for its own alternative, so it may use fields the others lack.
        // The last branch takes whatever is left and needs a settings field there.
        if constexpr (std::is_same_v<T, engine::Event::Item>) {
          auto text = engine::item_view_text(e.view);
          if (!text) return std::nullopt;
          return std::pair<std::string, std::string>(kItemEvent, std::move(*text));
        } else if constexpr (std::is_same_v<T, engine::Event::Removed>) {
          // The payload is the bare number: id 7 is sent as 7, which is already valid JSON.
          return std::pair<std::string, std::string>("kelp://removed", std::to_string(e.id.value));
        } else if constexpr (std::is_same_v<T, engine::Event::Saving>) {
          // A notice for the message line: the failure once, then its recovery.
          const std::string text =
              e.error ? std::string(engine::kCannotSave) + e.error->to_string() : std::string(engine::kSavedAgain);
          return std::pair<std::string, std::string>(kNoticeEvent, notice_json(text, e.error.has_value()));
        } else {
          auto text = engine::settings_text(e.settings);
          if (!text) return std::nullopt;
          return std::pair<std::string, std::string>("kelp://settings", std::move(*text));
        }
      },
      event.value);
}

boost::asio::awaitable<void> forward_events(Emitter& emitter, base::BroadcastReceiver<engine::Event> events) {
  for (;;) {
    auto next = co_await events.recv();
    if (std::holds_alternative<base::Closed>(next)) co_return;
    if (std::holds_alternative<base::Lagged>(next)) {
      // The payload is parsed as JSON, so an event without data still needs a value: an empty text
      // would not parse.
      emitter.emit("kelp://resync", "null");
      continue;
    }
    const auto& event = std::get<engine::Event>(next);
    auto out = page_event(event);
    if (!out) continue;
    if (const auto* item = std::get_if<engine::Event::Item>(&event.value)) {
      // The id comes from the event itself, since the rendered text no longer offers it as a
      // number.
      emitter.emit_item(item->view.record.id.value, std::move(out->second));
    } else {
      emitter.emit(out->first, std::move(out->second));
    }
  }
}

}  // namespace kelp::app
