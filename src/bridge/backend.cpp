/*
 * Opens the download manager, then tries to bring up the bridge on top of it, in one coroutine.
 * The offer handler is built from the manager and handed to the bridge, so the manager has to
 * exist first.
 */
#include "bridge/backend.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace kelp::bridge {

boost::asio::awaitable<Result<Backend, IoError>> start_backend(std::shared_ptr<const engine::StateDir> state_dir,
                                                               std::filesystem::path download_dir,
                                                               AutostartFlag autostart, std::string token,
                                                               BackendOptions options) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto opened = engine::Manager::open(ex, std::move(state_dir), download_dir, std::move(options.manager));
  if (!opened) co_return opened.error();
  Backend backend{std::move(*opened), std::nullopt};

  OfferHandler handler = make_offer_handler(backend.manager, std::move(autostart));
  auto bridge = co_await serve(std::move(token), options.ports, std::move(handler));
  // A failed serve is no error here: bridge stays nullopt and the caller gets the manager alone.
  if (bridge) backend.bridge = std::move(*bridge);
  co_return backend;
}

}  // namespace kelp::bridge
