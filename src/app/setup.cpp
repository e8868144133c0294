/*
 * Chooses the state and download folders, starts the backend and gathers the running parts in one
 * shared AppState. The order matters: the token and the autostart flag come from the opened state
 * folder and go into the backend, whose manager then supplies the event subscription. A step that
 * reports an error ends the start with its text. The emitter is held by reference in the
 * forwarding coroutine and by pointer in the state, so it must outlive both.
 */
#include "app/setup.hpp"

#include <cstdlib>

#include <glib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands.hpp"
#include "app/event_forwarder.hpp"
#include "app/shell_config.hpp"
#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "bridge/token.hpp"
#include "engine/manager/state_store.hpp"

namespace kelp::app {

std::filesystem::path choose_state_dir(const char* state_dir_env, std::string_view user_data_dir) {
  // Only an absolute path counts: "/data/k" is used as it stands, while an unset, empty or
  // relative value falls back to the user's data folder.
  if (state_dir_env != nullptr && state_dir_env[0] == '/') return std::filesystem::path(state_dir_env);
  return std::filesystem::path(user_data_dir) / app_identifier;
}

std::filesystem::path choose_download_dir(const char* desktop_downloads, const std::filesystem::path& state_dir) {
  // GLib gives null when no such folder is configured, so that test must come before the first
  // character is read.
  if (desktop_downloads != nullptr && desktop_downloads[0] != '\0' && base::is_valid_utf8(desktop_downloads)) {
    return std::filesystem::path(desktop_downloads);
  }
  return state_dir / "downloads";
}

bool read_autostart(const engine::StateDir& state_dir) {
  // Another user's "1" would have offers start unasked.
  auto text = engine::read_state_file(state_dir, kAutostartFileName, kMaxAutostartFileBytes);
  // A failed read counts as off, and so does text that is not UTF-8.
  if (!text || !base::is_valid_utf8(*text)) return false;
  // "1" followed by a newline is on; "0", "true" and an empty file are off.
  return base::trim_white_space(*text) == "1";
}

Result<std::shared_ptr<AppState>, std::string> start_app_state(base::Runtime& runtime, Emitter& emitter,
                                                               std::filesystem::path state_dir,
                                                               const std::filesystem::path& download_dir,
                                                               bridge::BackendOptions options) {
  // A state folder whose path is not UTF-8 could list nothing: every item
  // names its folder in JSON, which holds only UTF-8.
  if (!base::is_valid_utf8(state_dir.native())) {
    return "the state folder is not valid UTF-8: " + base::decode_utf8_lossy(state_dir.native());
  }
  // Opened once, and reached through its descriptor from here on.
  auto opened = engine::open_state_dir(state_dir);
  if (!opened) return opened.error().to_string();
  std::shared_ptr<const engine::StateDir> dir = std::move(*opened);
  auto token = bridge::load_or_create_token(*dir);
  if (!token) return token.error().to_string();
  // One flag shared by the backend and the state, so a change made through either is seen by both.
  auto autostart = std::make_shared<std::atomic<bool>>(read_autostart(*dir));

  auto backend =
      base::block_on(runtime, bridge::start_backend(dir, download_dir, autostart, *token, std::move(options)));
  if (!backend) return backend.error().to_string();

  // Must come before the manager is moved out of the backend below.
  auto events = backend->manager->subscribe();
  boost::asio::co_spawn(runtime.executor(), forward_events(emitter, std::move(events)), boost::asio::detached);

  auto state = std::make_shared<AppState>();
  state->token = std::move(*token);
  state->state_dir = std::move(dir);
  state->manager = std::move(backend->manager);
  state->autostart = std::move(autostart);
  state->emitter = &emitter;
  {
    base::MutexLock lock(state->notice_mu);
    // Asked through the state, as the backend's own pointer has been moved from by now.
    state->start_notice = state->manager->open_notice();
  }
  {
    base::MutexLock lock(state->bridge_mu);
    state->bridge_port = std::move(backend->bridge);
  }
  return state;
}

Result<std::shared_ptr<AppState>, std::string> setup(base::Runtime& runtime, Emitter& emitter) {
  auto state_dir = choose_state_dir(std::getenv("KELP_STATE_DIR"), g_get_user_data_dir());
  // Needs state_dir for its fallback, so it runs before that path is moved into the call below.
  auto download_dir = choose_download_dir(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), state_dir);
  return start_app_state(runtime, emitter, std::move(state_dir), download_dir);
}

}  // namespace kelp::app
