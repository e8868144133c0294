#include "app/command_handler.hpp"

#include <utility>

#include "base/json/writer.hpp"

namespace kelp::app {

Reply::Reply(std::function<void(std::string)> send) : send_(std::move(send)) {}

Reply::Reply(Reply&& other) noexcept
    : command_(std::move(other.command_)), send_(std::exchange(other.send_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (send_) fail("command " + command_ + " was dropped without an answer");
    command_ = std::move(other.command_);
    send_ = std::exchange(other.send_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (send_) fail("command " + command_ + " was dropped without an answer");
}

void Reply::ok(std::string_view value_json) {
  if (auto send = std::exchange(send_, nullptr)) send(ok_envelope(value_json));
}

void Reply::fail(std::string_view text) {
  if (auto send = std::exchange(send_, nullptr)) send(error_envelope(text));
}

std::string ok_envelope(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string error_envelope(std::string_view text) {
  return R"({"ok":false,"error":)" + base::json::compact(base::json::text(text)) + '}';
}

}  // namespace kelp::app
