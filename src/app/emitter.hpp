#pragma once
// Events to the page. The payload travels as JSON text and the page parses
// it: no script is ever built from event data, which carries server-chosen
// file names.

#include <string>
#include <string_view>

namespace kelp::app {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Any thread; never blocks. Events reach the page in the order emitted.
  // One that the page does not listen for is dropped there.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace kelp::app
