#pragma once
// The file operations around "downloads.json": reading it whole, writing it
// so that a crash at any moment leaves either the old or the new content, and
// setting aside a file that cannot be used. They block the calling thread.
//
// The state folder is private to the user (0700) and so are the file and its
// temporary (0600): the file holds links, and sealed secrets.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::engine {

inline constexpr std::string_view kStateFileName = "downloads.json";

// "downloads.json.tmp" and "downloads.json.unreadable" beside the state file.
std::filesystem::path temp_path_of(const std::filesystem::path& state_path);
std::filesystem::path unreadable_path_of(const std::filesystem::path& state_path);

// Creates the state folder (mode 0700; missing parents as the umask gives
// them). An existing folder is left as it is.
Result<void, IoError> create_state_dir(const std::filesystem::path& dir);

struct StateMissing {};
// The whole content; StateMissing when there is no file; the read error when
// a file exists but cannot be read.
using StateRead = std::variant<StateMissing, std::string, IoError>;
StateRead read_state_text(const std::filesystem::path& state_path);

// Writes `text` to the temporary, flushes it to the disk, renames it over the
// state file and flushes the folder. On failure the previous state file is
// untouched; a partial temporary may stay until the next write replaces it.
Result<void, IoError> write_state_text(const std::filesystem::path& state_path, std::string_view text);

// Moves the state file to "downloads.json.unreadable", replacing an older one.
Result<void, IoError> set_aside(const std::filesystem::path& state_path);

}  // namespace kelp::engine
