#include "app/command_channel.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "app/shell_config.hpp"

namespace kelp::app {

CommandChannel::CommandChannel(CommandHandler* program) : program_(program) {}

void CommandChannel::add_shell_command(std::string_view name, CommandHandler* handler) {
  assert(std::find(allowed_shell_commands.begin(), allowed_shell_commands.end(), name) != allowed_shell_commands.end());
  shell_.insert_or_assign(std::string(name), handler);
}

void CommandChannel::dispatch(std::string_view message_json, Reply reply) {
  if (holding_) {
    waiting_.emplace_back(std::string(message_json), std::move(reply));
    return;
  }
  route(message_json, std::move(reply));
}

void CommandChannel::open() {
  holding_ = false;
  std::vector<std::pair<std::string, Reply>> waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [message, reply] : waiting) route(message, std::move(reply));
}

void CommandChannel::route(std::string_view message_json, Reply reply) {
  auto message = base::json::parse(message_json);
  const base::json::Value* cmd = message ? message->find("cmd") : nullptr;
  if (cmd == nullptr || cmd->kind() != base::json::Kind::String) {
    reply.fail("malformed command message");
    return;
  }
  const std::string& name = cmd->as_string();
  static const base::json::Value no_args;
  const base::json::Value* args = message->find("args");
  Invocation invocation{name, args != nullptr ? *args : no_args};
  reply.set_command(name);

  if (name.starts_with("plugin:")) {
    bool allowed =
        std::find(allowed_shell_commands.begin(), allowed_shell_commands.end(), name) != allowed_shell_commands.end();
    if (!allowed) {
      reply.fail("command " + name + " not allowed");
      return;
    }
    auto it = shell_.find(name);
    if (it == shell_.end() || !it->second->handle(invocation, reply)) reply.fail("command " + name + " not found");
    return;
  }
  if (program_ == nullptr || !program_->handle(invocation, reply)) reply.fail("command " + name + " not found");
}

}  // namespace kelp::app
