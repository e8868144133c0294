/*
 * Pairs the default window settings with a provider for the page's assets.
 */
#include "app/shell_config.hpp"

#include <string>

namespace kelp::app {

ShellContext build_context(AssetTable table) {
  return ShellContext{WindowConfig{}, AssetProvider(table, std::string(content_security_policy))};
}

}  // namespace kelp::app
