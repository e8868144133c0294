#pragma once
// The pairing token and the proofs built on it. The token is the shared
// secret between the program and a browser extension: sent as a Bearer
// credential, or used (its text bytes, not the bytes its digits encode) as the
// HMAC-SHA256 key of signed offers and of the ping's proof.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/text/hex.hpp"
#include "engine/manager/state_store.hpp"

namespace kelp::bridge {

inline constexpr std::string_view kTokenFileName = "bridge-token";
// Random bytes in a new token: 48 hexadecimal digits.
inline constexpr std::size_t kTokenBytes = 24;
// Shortest token accepted from the file.
inline constexpr std::size_t kMinTokenDigits = 32;
// Largest token file read; a bigger one is replaced like any spoiled file.
inline constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

// Reads "bridge-token" in the state folder (surrounding White_Space ignored;
// 32 or more hexadecimal digits in either case, kept as found), or writes a
// new token of 48 lower-case digits there, without a line end. The file is
// kept private (0600) and never reached through a symbolic link: a link,
// another user's file, a file that cannot be read or made private, or a
// spoiled token is replaced by a new file under the name (atomically; the old
// entry's target or content stays as it was). Fails with the file system's
// error or "no system randomness". Blocks the calling thread.
Result<std::string, IoError> load_or_create_token(const engine::StateDir& state_dir);

// HMAC-SHA256 of `message` under the token's text, as 64 lower-case digits.
std::string sign_hmac(std::string_view token, std::string_view message);

// Whether `tag` (White_Space around it ignored, digits in either case) is the
// HMAC-SHA256 of `message` under the token. Compares in constant time.
bool verify_hmac(std::string_view token, std::string_view message, std::string_view tag);

// Bytes of an even-length hexadecimal text; nothing on any other text.
inline std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) { return base::hex_decode(text); }

// "chrome-extension://" or "moz-extension://" followed by one or more ASCII
// letters, digits or "-" and nothing else; prefixes compared exactly.
bool origin_allowed(std::string_view origin);

}  // namespace kelp::bridge
