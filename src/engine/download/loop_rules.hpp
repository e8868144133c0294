#pragma once
// The small decisions of the job's loop, apart from the loop so that each
// can be checked with plain numbers: how many connections a tick wants, when
// the disk writer's queue counts as the bottleneck, how checkpoints space
// themselves out, when a download has stalled for good.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/routes.hpp"
#include "engine/http/receive_buffers.hpp"

namespace kelp::engine {

// Connections a tick wants: with bytes still unassigned, one per min_piece of
// them (at most 1024); otherwise one per splittable slot, or none when the
// running slots finish within 1.5 s at the job's rate anyway.
std::uint64_t wanted_connections(std::uint64_t todo_bytes, std::uint64_t min_piece, std::uint64_t splittable,
                                 double job_rate, std::uint64_t in_flight_rest);

// Under a speed limit a connection slower than this is not worth its own: a
// limit needs limit / kLimitedConnectionRate connections, and at least one.
inline constexpr std::uint64_t kLimitedConnectionRate = 256 << 10;
// The smallest receive buffer a connection under a limit asks for.
inline constexpr std::uint32_t kMinReceiveBuffer = 64 << 10;

// The most connections a limit of `limit` bytes/s needs; any number (the
// largest value) without a limit (0).
std::uint64_t connections_for_limit(std::uint64_t limit);

// The receive buffer of a connection under the global limit, shared by
// `job_connections`, and its network's limit, shared by `route_connections`:
// a quarter second of its smaller share, at least kMinReceiveBuffer; 0 (the
// kernel's autotuning) when neither limit is set.
std::uint32_t limited_receive_buffer(std::uint64_t global_limit, std::uint64_t job_connections,
                                     std::uint64_t network_limit, std::uint64_t route_connections);

// Over a route the kernel steers: for each address of an adapter it may
// choose whose limit goes beyond the route's own, the receive buffer of a
// connection that leaves by it (limited_receive_buffer under the lower of
// the two limits).
ReceiveBuffers::Leaving leaving_receive_buffers(const Route& route, std::uint64_t global_limit,
                                                std::uint64_t job_connections, std::uint64_t route_connections);

// Counts ticks with the disk writer's queue more than 90 % full; the fourth in
// a row is a disk-limited tick, and counting starts again after it. Where the
// batches of many downloads share one budget a slow disk never fills its
// queue: the budget runs out first. A tick at which the download's reads wait
// for budget (`budget_waits`) while its writer still has batches queued counts
// as full then, since the bytes it lacks are held by writes not yet done.
class DiskStreak {
 public:
  static constexpr std::uint64_t kQueue = 64;
  bool disk_limited(std::uint64_t free_slots, bool budget_waits = false);

 private:
  std::uint32_t streak_ = 0;
};

// After a checkpoint that took `took`: the next interval is five times that,
// at least `checkpoint_min` and at most 30 s, so slow disks are flushed less
// often.
std::chrono::milliseconds checkpoint_interval(std::chrono::milliseconds checkpoint_min,
                                              std::chrono::steady_clock::duration took);
// The duration as the report shows it: whole milliseconds, saturating.
std::uint32_t flush_millis(std::chrono::steady_clock::duration took);

// The stall rule: with a give-up bound, no progress for longer than it ends
// the job with the last range failure's text, or "no data received".
std::optional<EngineError> stall_error(std::optional<std::chrono::milliseconds> give_up,
                                       std::chrono::steady_clock::duration since_progress,
                                       const std::optional<std::string>& last_error);

}  // namespace kelp::engine
