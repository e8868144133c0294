#pragma once
// The start-up step beside the window's making: where the state and the
// downloads go, the pairing token, the autostart switch, the manager and the
// bridge, the forwarding of events, and the state every command shares.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/emitter.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "bridge/backend.hpp"

namespace kelp::app {

// KELP_STATE_DIR when it is an absolute path (taken as it stands), else the
// user's data folder joined with the application identifier.
std::filesystem::path choose_state_dir(const char* state_dir_env, std::string_view user_data_dir);

// The desktop's Downloads folder when there is one and its path is UTF-8
// (every item's JSON must be able to name its folder), else "downloads" in
// the state folder, which is not created here.
std::filesystem::path choose_download_dir(const char* desktop_downloads, const std::filesystem::path& state_dir);

// Largest "bridge-autostart" read; a bigger one cannot say "1" anyway.
inline constexpr std::size_t kMaxAutostartFileBytes = 4096;

// Whether "bridge-autostart" in the state folder says "1", White_Space around
// it aside. A missing, unreadable or non-UTF-8 file, anything but a regular
// file (a folder, a FIFO, a symbolic link) and another user's file say no.
bool read_autostart(const engine::StateDir& state_dir);

// Everything after the folders are chosen: blocks the calling thread while
// the backend starts on `runtime`, then forwards the manager's events to
// `emitter` (which must live as long as the process). The error text is the
// failing step's.
Result<std::shared_ptr<AppState>, std::string> start_app_state(base::Runtime& runtime, Emitter& emitter,
                                                               std::filesystem::path state_dir,
                                                               const std::filesystem::path& download_dir,
                                                               bridge::BackendOptions options = {});

// The whole step as the program runs it, on the shell's setup thread, from
// the process environment and the desktop's folders.
Result<std::shared_ptr<AppState>, std::string> setup(base::Runtime& runtime, Emitter& emitter);

}  // namespace kelp::app
