#pragma once
// File names of downloads: a name taken from a link, a name made safe for the
// file systems the program writes to, and choices of names that overwrite
// nothing. All synchronous; the existence tests touch the file system on the
// calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelp::base {
class Url;
}

namespace kelp::engine {

inline constexpr std::string_view kDefaultName = "download";
inline constexpr std::string_view kPartSuffix = ".kelp";
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;
inline constexpr unsigned kMaxNumberedName = 9999;

// The percent-decoded last non-empty segment of the link's path (query and
// fragment never count); invalid UTF-8 becomes U+FFFD. None when the path
// does not start with "/" or has no non-empty segment. Never empty.
std::optional<std::string> name_from_url(const base::Url& link);
// The same from a serialised path.
std::optional<std::string> name_from_path(std::string_view path);

// A name that a folder can hold: reserved characters replaced, invisible
// format characters dropped, dots and spaces trimmed, device names escaped,
// at most 200 bytes. Never empty ("download" when nothing usable is left).
std::string clean_name(std::string_view text);

// `name`, or "stem (N).ext" with the first N in 1..9999 not present in
// `folder`; the process id in place of N when all are present.
std::string unique_name(const std::filesystem::path& folder, std::string_view name);

}  // namespace kelp::engine
