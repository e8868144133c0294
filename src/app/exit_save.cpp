#include "app/exit_save.hpp"

#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kelp::app {

bool save_before_exit(std::shared_ptr<engine::Manager> manager, std::chrono::milliseconds bound) {
  // On a thread of its own so that the wait can end while the write hangs;
  // the thread holds the manager, and both end with the process.
  auto done = std::make_shared<std::promise<std::optional<IoError>>>();
  std::future<std::optional<IoError>> result = done->get_future();
  bool started = true;
  try {
    std::thread([manager = std::move(manager), done] { done->set_value(manager->save_now()); }).detach();
  } catch (const std::system_error&) {
    started = false;  // no thread to spare: the saver's own write is all there is
  }
  if (!started || result.wait_for(bound) != std::future_status::ready) {
    fmt::print(stderr, "kelp: the download list was not written within {:g} s; its last changes may be lost\n",
               std::chrono::duration<double>(bound).count());
    std::fflush(stderr);
    return false;
  }
  if (auto error = result.get()) {
    fmt::print(stderr, "kelp: {}{}\n", engine::kCannotSave, error->to_string());
    std::fflush(stderr);
    return false;
  }
  return true;
}

}  // namespace kelp::app
