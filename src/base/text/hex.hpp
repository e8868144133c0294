#pragma once
// Hexadecimal text of bytes: digests and tokens are written in lower case;
// reading accepts either case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::base {

// -1 when `c` is not a hexadecimal digit.
int hex_digit_value(char c);

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// nullopt on an odd length or any character that is not a hexadecimal digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kelp::base
