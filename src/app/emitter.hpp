#pragma once
// Events to the page. The payload travels as JSON text and the page parses
// it: no script is ever built from event data, which carries server-chosen
// file names.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelp::app {

inline constexpr std::string_view kItemEvent = "kelp://item";

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Any thread; never blocks. Events reach the page in the order emitted.
  // One that the page does not listen for is dropped there.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Any thread; never blocks. The whole state of item `id` as "kelp://item":
  // one still on its way when a newer one comes may be replaced by it, in
  // its place among the other events.
  virtual void emit_item(std::uint64_t id, std::string payload_json) {
    (void)id;
    emit(kItemEvent, std::move(payload_json));
  }
};

}  // namespace kelp::app
