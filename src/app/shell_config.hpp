#pragma once
// The fixed description from which the shell makes the one window and serves
// the page: identity, window, content security policy and the shell commands
// the page may call. Built once per start by build_context; never changed.

#include <array>
#include <cstdint>
#include <string_view>

#include "app/asset_provider.hpp"
#include "app/asset_table.hpp"

namespace kelp::app {

inline constexpr std::string_view product_name = "Kelp";
inline constexpr std::string_view product_version = KELP_VERSION;
inline constexpr std::string_view product_description = "Kelp download manager";
// Keys the single instance and names the state folder.
inline constexpr std::string_view app_identifier = "dev.kelp.app";

// The page's origin: our own URI scheme on one host.
inline constexpr std::string_view page_scheme = "kelp";
inline constexpr std::string_view page_origin = "kelp://app";
inline constexpr std::string_view page_prefix = "kelp://app/";

// The policy without its script-src, which the provider adds with the hashes.
// connect-src names only "ipc:", which nothing answers: the command channel is
// a script message handler, so every fetch of the page is refused.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src ipc:";

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Kelp";
  int width = 1180;
  int height = 760;
  int min_width = 860;
  int min_height = 560;
  Rgba background{11, 11, 13, 255};  // #0b0b0d, on the window and the web view
};

// The shell's own commands that reach the native side. Event listening stays
// inside the page; everything else of the shell is refused.
inline constexpr std::array<std::string_view, 1> allowed_shell_commands{"plugin:dialog|open"};

struct ShellContext {
  WindowConfig window;
  AssetProvider assets;
};

ShellContext build_context(AssetTable table);

}  // namespace kelp::app

namespace kelp::app {

// Whether a URI is on our page's origin: the one place the view may go and
// the only origin whose messages are served.
inline bool on_page_origin(std::string_view uri) { return uri.starts_with(page_prefix); }

}  // namespace kelp::app
