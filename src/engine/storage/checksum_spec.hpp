#pragma once
// The checksum a download is expected to have, and how its text is read.
// Pure: runs anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kelp::engine
