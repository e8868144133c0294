#pragma once
// The page's folder picker, "plugin:dialog|open": the desktop's own chooser
// in folder mode, answered with the chosen folder's path or null.

#include "app/command_handler.hpp"

namespace kelp::app::shell {

class FolderPicker final : public CommandHandler {
 public:
  // Opens the chooser over the application's window and answers once it
  // closes; anything but an accepted choice (Escape included) answers null.
  bool handle(const Invocation& invocation, Reply& reply) override;
};

}  // namespace kelp::app::shell
