#pragma once
// Showing a finished download in the desktop's file manager, through the
// session bus's org.freedesktop.FileManager1 (no program is started by us,
// no shell is involved).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/manager/views.hpp"

namespace kelp::app {

inline constexpr std::string_view kFileGone = "the file is not there any more";

// The finished file of item `id` in `items`, when it lies directly in the
// item's folder (as written, part by part) and something is still there;
// kFileGone otherwise.
Result<std::filesystem::path, std::string> reveal_target(const std::vector<engine::ItemView>& items,
                                                         engine::DownloadId id);

// Asks the file manager to show `file` selected. When the bus has no owner
// of the file manager's name and cannot start one, or cannot be reached,
// fails with "No file manager answered. The file is in <its folder>. "
// followed by the bus's description of that; otherwise the call is sent
// without waiting for its answer. Blocks for the bus's answers only.
Result<void, std::string> show_in_file_manager(const std::filesystem::path& file);

}  // namespace kelp::app
