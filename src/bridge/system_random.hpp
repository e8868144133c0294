#pragma once
// Bytes from the kernel's random source, for secrets the program makes itself
// (the pairing token). getrandom(2) first; its failure (an old kernel, a
// seccomp filter) falls back to the urandom device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace kelp::bridge {

inline constexpr const char* kNoRandomness = "no system randomness";

// Fills `out` or fails with "no system randomness".
Result<void, std::string> fill_random(std::span<std::uint8_t> out);

namespace detail {
// One call of the primary source: bytes written, or -1 with the errno in `err`.
using RandomCall = std::function<long(std::uint8_t* data, std::size_t size, int& err)>;
// Fills the whole span from the fallback, or false.
using RandomFallback = std::function<bool(std::span<std::uint8_t>)>;

// fill_random with both sources passed in: the primary is called until the
// span is full (EINTR and short reads continue); any other error hands the
// whole span to the fallback.
Result<void, std::string> fill_random_with(std::span<std::uint8_t> out, const RandomCall& primary,
                                           const RandomFallback& fallback);
}  // namespace detail

}  // namespace kelp::bridge
