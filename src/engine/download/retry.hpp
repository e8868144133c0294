#pragma once
// When a failed request is worth another attempt, and how long to wait.

#include <chrono>

#include "engine/error.hpp"

namespace kelp::engine {

// Network, HTTP-layer, TLS and time-out failures, and the status codes that
// mean "later" (408, 425, 429, 500, 502, 503, 504, 509).
bool is_retryable(const EngineError& error);

// `delay` scaled by a fresh random factor in 0.8 .. 1.1996 (steps of 0.0004),
// so that connections and downloads do not retry in lock-step.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay);

// The same with the random number given, for tests: factor 0.8 + (r % 1000) / 2500.
std::chrono::nanoseconds jitter_with(std::chrono::nanoseconds delay, std::uint64_t r);

}  // namespace kelp::engine
