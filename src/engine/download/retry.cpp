#include "engine/download/retry.hpp"

#include <cmath>
#include <random>

namespace kelp::engine {

bool is_retryable(const EngineError& error) {
  using K = EngineError::Kind;
  switch (error.kind()) {
    case K::Network:
    case K::Http:
    case K::Tls:
    case K::Timeout:
      return true;
    case K::Status:
      switch (error.get<engine_errors::Status>()->code) {
        case 408: case 425: case 429: case 500: case 502: case 503: case 504: case 509:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

std::chrono::nanoseconds jitter_with(std::chrono::nanoseconds delay, std::uint64_t r) {
  double factor = 0.8 + static_cast<double>(r % 1000) / 2500.0;
  double secs = std::chrono::duration<double>(delay).count() * factor;
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay) {
  // One generator per thread: no lock, and retries on different threads do not
  // share a sequence.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return jitter_with(delay, rng());
}

}  // namespace kelp::engine
