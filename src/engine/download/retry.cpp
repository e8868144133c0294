/*
 * Decides whether a failure is tried again and how long to wait first. Probe rounds only get a
 * delay or a final error, while back_off_route also writes the failure into the RouteState:
 * route_step later reads not_before, the streak and bytes_at_failure to hold back starts and to
 * notice recovery. Both delay paths share the capped doubling, the jitter and the server's own
 * wait.
 */
#include "engine/download/retry.hpp"

#include <algorithm>
#include <cmath>

namespace kelp::engine {

namespace {

using namespace std::chrono_literals;

const engine_errors::Status* status_of(const EngineError& e) { return e.get<engine_errors::Status>(); }

// The exponent stops at 5, which keeps the shift from overflowing on long streaks: 500 ms grows to
// 16 s at most and is cut to 15 s, 2 s grows to 64 s and is cut to 60 s.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds base, std::uint32_t n, std::chrono::nanoseconds cap) {
  return std::min(base * (std::int64_t{1} << std::min<std::uint32_t>(n, 5)), cap);
}

// A server's own wait, at least a second: "Retry-After: 0" must not become a busy loop.
std::optional<std::chrono::nanoseconds> server_wait(const EngineError& e) {
  const auto* s = status_of(e);
  if (s == nullptr || !s->wait) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(*s->wait, 1s);
}
}  // namespace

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
        case 408:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 509:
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

std::chrono::nanoseconds probe_retry_delay(const EngineError& error, std::uint32_t attempts, std::uint64_t random) {
  if (auto wait = server_wait(error)) return *wait;
  // Jitter comes after the cap, so a 15 s wait can become almost 18 s.
  return jitter_with(doubled(500ms, attempts, 15s), random);
}

std::chrono::nanoseconds back_off_route(RouteState& state, const EngineError& error, RouteState::Clock::time_point now,
                                        std::uint64_t random) {
  const auto* s = status_of(error);
  const bool refusal = s != nullptr && (s->code == 429 || s->code == 503 || s->code == 509);
  const bool too_many = s != nullptr && s->code == 429;
  const std::uint64_t active = state.counters->active.load(std::memory_order_relaxed);
  if (refusal) state.tuner.back_off(now, active + 1, too_many);

  const std::uint64_t bytes = state.counters->bytes.load(std::memory_order_relaxed);
  if (!state.last_failure) {
    state.streak += 1;
  } else if (now - *state.last_failure >= 300ms) {
    // Failures closer together are one event seen by several connections.
    state.streak = bytes > state.bytes_at_failure ? 1 : state.streak + 1;
  }
  // route_step may have cleared the streak between two failures less than 300 ms apart; without
  // this the route would count as healthy and not be held to one connection.
  state.streak = std::max<std::uint32_t>(state.streak, 1);
  // Moved by close failures too, so a chain with gaps under 300 ms stays one event however long it
  // lasts.
  state.last_failure = now;
  // Progress is measured from here: route_step clears the streak only once the count has passed
  // this value.
  state.bytes_at_failure = bytes;

  std::chrono::nanoseconds delay;
  if (refusal) {
    // While other connections are active, a 503 or 509 costs only a short pause. A 429, or a
    // refusal with none active, waits 4 s at streak 1, 8 s at 2 and 60 s from 5, before jitter.
    delay = active > 0 && !too_many ? std::chrono::nanoseconds(500ms) : doubled(2s, state.streak, 60s);
  } else {
    delay = doubled(500ms, state.streak, 15s);
  }
  delay = jitter_with(delay, random);
  // Replaces the computed delay even when it is shorter, and gets neither jitter nor cap.
  if (auto wait = server_wait(error)) delay = *wait;
  state.not_before = now + std::chrono::duration_cast<RouteState::Clock::duration>(delay);
  return delay;
}

bool is_expiry(const EngineError& error) {
  const auto* s = status_of(error);
  return s != nullptr && (s->code == 401 || s->code == 403 || s->code == 404 || s->code == 410);
}

void keep_recent(std::vector<RouteState::Clock::time_point>& times, RouteState::Clock::time_point now) {
  std::erase_if(times, [&](RouteState::Clock::time_point t) { return t <= now && now - t >= 60s; });
}

bool refresh_shows_change(const ProbeInfo& fresh, std::optional<std::uint64_t> job_size, bool single_stream) {
  // A single-stream job expects no range support, so equal flags mean a flip. Two unknown sizes
  // compare equal and are no change.
  return fresh.size != job_size || fresh.accepts_ranges == single_stream;
}

void note_rate_limited(std::vector<std::string>& notes) {
  // Matched by a fragment, so a note with other words around it also keeps a second one out.
  const bool present =
      std::any_of(notes.begin(), notes.end(), [](const std::string& n) { return n.find("limits requests") != n.npos; });
  if (!present) notes.emplace_back(notes::kRateLimited);
}

std::optional<EngineError> probe_round_end(const EngineError& error, std::optional<std::chrono::milliseconds> give_up,
                                           std::chrono::steady_clock::duration since_start) {
  // A failure not worth repeating ends the job whatever the time; a retryable one does so only
  // past `give_up`, and without that limit the rounds go on.
  if (!is_retryable(error)) return error;
  if (give_up && since_start > *give_up) return EngineError::server_failing(error.to_string());
  return std::nullopt;
}

}  // namespace kelp::engine
