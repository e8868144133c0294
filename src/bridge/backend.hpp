#pragma once
// start_backend: the step of start-up that opens the download manager and
// then starts the bridge on the first free port of BRIDGE_PORTS. Whether the
// bridge runs, and on which port, is decided here and only here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "bridge/listener.hpp"
#include "bridge/offer_handler.hpp"
#include "engine/manager/default_options.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::bridge {

struct BackendOptions {
  // The real download job over the system's routes; tests plug in others.
  engine::ManagerOptions manager = engine::default_manager_options();
  std::vector<std::uint16_t> ports{BRIDGE_PORTS.begin(), BRIDGE_PORTS.end()};
};

struct Backend {
  std::shared_ptr<engine::Manager> manager;
  std::optional<BridgeHandle> bridge;  // none: no port could be bound
};

// Runs on the runtime. Fails only with the error of Manager::open, before any
// port is touched; a bridge that cannot listen is left off without a message.
boost::asio::awaitable<Result<Backend, IoError>> start_backend(std::shared_ptr<const engine::StateDir> state_dir,
                                                               std::filesystem::path download_dir,
                                                               AutostartFlag autostart, std::string token,
                                                               BackendOptions options = {});

}  // namespace kelp::bridge
