#pragma once
// Routes one message of the page to whoever answers it: the program's
// commands go to the CommandHandler; the shell's own ("plugin:<group>|<name>")
// only to a handler registered for an allowed name; everything else of the
// shell is refused. Every message gets exactly one answer.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_handler.hpp"

namespace kelp::app {

class CommandChannel {
 public:
  // `program` may be null (no program commands yet); it must outlive the channel.
  explicit CommandChannel(CommandHandler* program);

  // `name` must be one of allowed_shell_commands.
  void add_shell_command(std::string_view name, CommandHandler* handler);

  // UI thread. `message_json` is the page's message, `{cmd, args}`; `reply`
  // is answered now or by the handler later, or, while the channel holds,
  // once it opens.
  void dispatch(std::string_view message_json, Reply reply);

  // UI thread. From hold() on, every message waits, unread, until open()
  // dispatches them all in the order they came; later ones go straight
  // through. The page may ask before the program is ready to answer.
  void hold() { holding_ = true; }
  void open();

 private:
  void route(std::string_view message_json, Reply reply);

  CommandHandler* program_;
  std::map<std::string, CommandHandler*, std::less<>> shell_;
  bool holding_ = false;
  std::vector<std::pair<std::string, Reply>> waiting_;
};

}  // namespace kelp::app
