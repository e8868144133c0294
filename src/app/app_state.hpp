#pragma once
// What every page command shares: made once by setup, then fixed for the
// life of the process except for the autostart flag and the start's notice.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/emitter.hpp"
#include "base/mutex.hpp"
#include "bridge/listener.hpp"
#include "bridge/offer_handler.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::app {

struct AppState {
  std::string token;                                  // the pairing token
  std::shared_ptr<const engine::StateDir> state_dir;  // open for the process's life
  std::shared_ptr<engine::Manager> manager;
  // One cell, shared with the bridge's offer handler.
  bridge::AutostartFlag autostart;
  // After setup only the bridge command takes it, to read the port.
  base::Mutex bridge_mu;
  std::optional<bridge::BridgeHandle> bridge_port KELP_GUARDED_BY(bridge_mu);
  // What the start has to tell the user on the page (the download list set
  // aside), once: the page hears it with its first "list", asked for only
  // once its events are subscribed; anything sent earlier would be dropped.
  Emitter* emitter = nullptr;  // lives as long as the process
  base::Mutex notice_mu;
  std::optional<std::string> start_notice KELP_GUARDED_BY(notice_mu);
};

}  // namespace kelp::app
