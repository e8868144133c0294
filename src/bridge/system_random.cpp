/*
 * Tops up a span from one random source and switches at most once to another, whose result is
 * final.
 */
#include "bridge/system_random.hpp"

#include <cerrno>

namespace kelp::bridge::detail {

Result<void, std::string> fill_random_with(std::span<std::uint8_t> out, const RandomCall& primary,
                                           const RandomFallback& fallback) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    int err = 0;
    const long n = primary(out.data() + filled, out.size() - filled, err);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    // A return of 0 also lands here, so a source that yields nothing cannot spin the loop.
    if (fallback(out)) return {};
    return std::string(kNoRandomness);
  }
  return {};
}

}  // namespace kelp::bridge::detail
