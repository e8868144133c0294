#pragma once
// The digest of a finished part file. `verify_file` blocks while it reads the
// whole file: callers run it on the blocking pool, never on a runtime worker
// thread.

#include <filesystem>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "engine/storage/checksum_spec.hpp"

namespace kelp::engine {

// The digest of the file's whole content as lower-case hexadecimal digits.
// Reads with one reused 1 MiB buffer, so memory does not grow with the file.
Result<std::string, IoError> verify_file(const std::filesystem::path& path, ChecksumAlgo algo);

}  // namespace kelp::engine
