#pragma once
// Base64 of RFC 4648 with the standard alphabet and "=" padding.
// Decoding is strict: only the exact text the encoder would produce for some
// bytes is accepted (no white space, no missing or extra padding, no non-zero
// bits after the last byte), so each byte string has exactly one encoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// nullopt when `text` is not canonical Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kelp::base
