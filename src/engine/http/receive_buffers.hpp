#pragma once
// ReceiveBuffers: the receive buffer each new connection of one download asks
// for, by the adapter it is bound to. Under a speed limit a socket's buffer is
// sized to its share of the limit, so that the kernel does not take in far
// more than the download may read (with autotuning a socket can hold tens of
// MiB, which cross the wire at full speed and are read at the limit's pace, or
// are thrown away when their range is handed to another connection).
//
// Written by the job's tick, read by every connect of the job: a mutex held
// for one lookup or one replacement, never across a wait.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

class ReceiveBuffers {
 public:
  // (bind target, bytes) for each route; bytes 0 leaves the kernel's
  // autotuning on. Replaces every earlier entry.
  using Sizes = std::vector<std::pair<std::optional<net::BindTarget>, std::uint32_t>>;
  // (local address, bytes): over the system default, a connection that the
  // kernel gave this local address leaves by an adapter with a limit of its
  // own, and takes this size once connected.
  using Leaving = std::vector<std::pair<net::IpAddress, std::uint32_t>>;
  void assign(const Sizes& sizes, Leaving leaving = {}) KELP_EXCLUDES(mutex_);

  // The size for a connection over `bind`: 0 (autotuning) for a route with
  // no entry.
  std::uint32_t size_for(const std::optional<net::BindTarget>& bind) const KELP_EXCLUDES(mutex_);
  // The size for a connection over the system default with the local address
  // `local`; none when its adapter has no limit of its own.
  std::optional<std::uint32_t> size_leaving_by(const net::IpAddress& local) const KELP_EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  // Keyed by adapter index, 0 for the system default (no adapter has index 0).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_ KELP_GUARDED_BY(mutex_);
  Leaving leaving_ KELP_GUARDED_BY(mutex_);
};

}  // namespace kelp::engine
