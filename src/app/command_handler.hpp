#pragma once
// The page's commands as the native side sees them.
//
// The page posts `{cmd, args}`; the shell parses it and hands the name and the
// arguments to a CommandHandler on the UI thread, one command at a time. The
// handler answers through a Reply: exactly once, with the command's value as
// compact JSON text ("null" for none) or with an error text. The page gets the
// value as the result of its call, or a failed call whose reason is the text.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/document.hpp"

namespace kelp::app {

// The one answer to one command. Move-only. A reply may be kept and answered
// later (an open dialog), and from any thread (a command run off the UI
// thread): the shell hands the answer to the UI thread. One dropped
// unanswered answers "command <name> was dropped without an answer", so the
// page's call never hangs.
class Reply {
 public:
  // `send` gets the envelope text, once: {"ok":true,"value":...} or
  // {"ok":false,"error":"..."}.
  explicit Reply(std::function<void(std::string envelope)> send);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // `value_json` must be one compact JSON value.
  void ok(std::string_view value_json);
  void fail(std::string_view text);
  bool answered() const { return !send_; }
  // The command's name, for the text of a dropped reply.
  void set_command(std::string name) { command_ = std::move(name); }

 private:
  std::string command_;
  std::function<void(std::string)> send_;
};

// One command as the page invoked it.
struct Invocation {
  std::string_view name;
  // The arguments as sent: an object keyed by argument name, or null when the
  // page sent none (or something else, which holds no keys).
  const base::json::Value& args;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // UI thread. Answers false, leaving `reply` untouched, for a name it does
  // not know (the shell then answers "command <name> not found"); otherwise
  // answers through `reply` (now or later, on any thread) and returns true.
  virtual bool handle(const Invocation& invocation, Reply& reply) = 0;
};

// The envelope texts, for those who answer without a Reply.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view text);

}  // namespace kelp::app
