#pragma once
// Whether two folder paths name the same folder as written: compared part by
// part, where an empty part (a doubled or trailing "/") and a "." part say
// nothing. ".." is a part like any other and is never resolved, and nothing
// is asked of the file system, so symbolic links do not count either: a
// removal that deletes files only in "the item's folder" never reaches
// beyond what the path says.

#include <filesystem>

namespace kelp::base {

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelp::base
