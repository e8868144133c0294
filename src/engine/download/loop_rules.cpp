/*
 * Arithmetic that the job's loop leans on at each tick: connection counts, receive buffer sizes,
 * disk pressure, checkpoint spacing and the stall test. The counts and the disk verdict are worked
 * out first and go into the tick's figures; buffer sizes follow once the route steps have settled
 * how many connections are allowed. Times and rates come in as arguments, so no function here
 * reads a clock or takes a lock. Only DiskStreak keeps state between calls, so it must be asked
 * once per tick.
 */
#include "engine/download/loop_rules.hpp"

#include <algorithm>
#include <limits>

#include "engine/download/retry.hpp"

namespace kelp::engine {

using namespace std::chrono_literals;

std::uint64_t wanted_connections(std::uint64_t todo_bytes, std::uint64_t min_piece, std::uint64_t splittable,
                                 double job_rate, std::uint64_t in_flight_rest) {
  if (todo_bytes > 0) {
    const std::uint64_t piece = std::max<std::uint64_t>(min_piece, 1);
    return std::min<std::uint64_t>(todo_bytes / piece + (todo_bytes % piece != 0 ? 1 : 0), 1024);
  }
  // Splitting slots that end within 1.5 s anyway costs more requests than it saves.
  if (job_rate > 0 && static_cast<double>(in_flight_rest) / job_rate < 1.5) return 0;
  // Also reached at rate 0, where no finishing time can be worked out.
  return splittable;
}

std::uint64_t connections_for_limit(std::uint64_t limit) {
  // The caller takes the minimum with max_connections, so this value leaves that setting in force.
  if (limit == 0) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, limit / kLimitedConnectionRate);
}

std::uint32_t limited_receive_buffer(std::uint64_t global_limit, std::uint64_t job_connections,
                                     std::uint64_t network_limit, std::uint64_t route_connections) {
  // The largest value marks "no limit seen" until the check below. With 4 MiB/s over 4 connections
  // and a network's 1 MiB/s over 2, the share is 512 KiB/s and the buffer 128 KiB.
  std::uint64_t share = std::numeric_limits<std::uint64_t>::max();
  if (global_limit > 0) share = global_limit / std::max<std::uint64_t>(job_connections, 1);
  if (network_limit > 0) share = std::min(share, network_limit / std::max<std::uint64_t>(route_connections, 1));
  if (share == std::numeric_limits<std::uint64_t>::max()) return 0;
  // A quarter second of the share: the window a connection needs to keep up
  // with its share over a path of up to about that round trip, and no more
  // than that ahead of what the limit lets the download read.
  const std::uint64_t bytes = std::max<std::uint64_t>(share / 4, kMinReceiveBuffer);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int32_t>::max() / 2));
}

ReceiveBuffers::Leaving leaving_receive_buffers(const Route& route, std::uint64_t global_limit,
                                                std::uint64_t job_connections, std::uint64_t route_connections) {
  ReceiveBuffers::Leaving out;
  if (route.bind || !route.carriers) return out;
  for (const auto& [address, limiter] : route.carriers->all()) {
    const std::uint64_t rate = rate_of(route.leaving_by(address));
    if (rate == 0) continue;
    out.emplace_back(address, limited_receive_buffer(global_limit, job_connections, lower_limit(route.limit(), rate),
                                                     route_connections));
  }
  return out;
}

bool DiskStreak::disk_limited(std::uint64_t free_slots, bool budget_waits) {
  // Clamping free_slots keeps the fill from going negative. Of 64 slots, 6 free is about 0.906 and
  // counts as full; 7 free is about 0.891 and does not.
  const double fill = 1.0 - static_cast<double>(std::min(free_slots, kQueue)) / static_cast<double>(kQueue);
  if (fill <= 0.9 && !(budget_waits && free_slots < kQueue)) {
    streak_ = 0;
    return false;
  }
  if (++streak_ < 4) return false;
  streak_ = 0;
  return true;
}

std::chrono::milliseconds checkpoint_interval(std::chrono::milliseconds checkpoint_min,
                                              std::chrono::steady_clock::duration took) {
  const auto five = std::chrono::duration_cast<std::chrono::milliseconds>(took * 5);
  // The 30 s bound is applied last, so it wins even over a larger checkpoint_min.
  return std::min<std::chrono::milliseconds>(std::max(checkpoint_min, five), 30s);
}

std::uint32_t flush_millis(std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<EngineError> stall_error(std::optional<std::chrono::milliseconds> give_up,
                                       std::chrono::steady_clock::duration since_progress,
                                       const std::optional<std::string>& last_error) {
  if (!give_up || since_progress <= *give_up) return std::nullopt;
  return EngineError::server_failing(last_error.value_or("no data received"));
}

}  // namespace kelp::engine
