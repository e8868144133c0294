#pragma once
// The last write of the download list before the program ends. The saver
// thread writes every change soon after it is made, but the process ends
// with _exit: a change made just before, or a write under way, would be lost.

#include <chrono>
#include <memory>

#include "engine/manager/manager.hpp"

namespace kelp::app {

// How long the end of the program waits for the list to reach the disk: long
// enough for a slow disk's write and one more, short enough that a disk that
// hangs does not keep a closed program (or a session logging out) waiting.
inline constexpr std::chrono::milliseconds kExitSaveBound{5000};

// Waits for a write under way and writes the list once more when a change is
// left, at most `bound` in all; the write goes on in the background past it
// and ends with the process. Whether the file holds the list: otherwise why
// not is said on stderr. Any thread.
bool save_before_exit(std::shared_ptr<engine::Manager> manager, std::chrono::milliseconds bound = kExitSaveBound);

}  // namespace kelp::app
