#pragma once
// Expected checksums of downloads and the digest of a finished part file.
//
// `parse_checksum` is pure and runs anywhere. `verify_file` blocks while it
// reads the whole file: callers run it on the blocking pool, never on a runtime
// worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::engine {

enum class ChecksumAlgo : std::uint8_t { Sha256, Sha1, Md5 };

// The expected digest; `hex` is lower case and its length always matches
// `algo` (64, 40 or 32 digits).
struct ChecksumSpec {
  std::string hex;
  ChecksumAlgo algo = ChecksumAlgo::Sha256;

  friend bool operator==(const ChecksumSpec&, const ChecksumSpec&) = default;
};

// Accepts a bare digest of 32, 40 or 64 hexadecimal digits, or
// "name:digest" / "name=digest" where the name (letter case and hyphens aside)
// must agree with the digest's length. White space may surround each part.
std::optional<ChecksumSpec> parse_checksum(std::string_view text);

// The digest of the file's whole content as lower-case hexadecimal digits.
// Reads with one reused 1 MiB buffer, so memory does not grow with the file.
Result<std::string, IoError> verify_file(const std::filesystem::path& path, ChecksumAlgo algo);

}  // namespace kelp::engine
