/*
 * Normalises the job's sizes into two small tables behind one mutex and answers each connect by a
 * linear search of them.
 */
#include "engine/http/receive_buffers.hpp"

namespace kelp::engine {

namespace {
std::uint32_t key_of(const std::optional<net::BindTarget>& bind) { return bind ? bind->index : 0; }

// An IPv6 address as the adapters' lists hold it: without its scope.
net::IpAddress plain(const net::IpAddress& a) { return a.is_v6() ? net::Ipv6Address(a.to_v6().to_bytes()) : a; }
}  // namespace

void ReceiveBuffers::assign(const Sizes& sizes, Leaving leaving) {
  // The new tables are built before the lock is taken, so readers wait for two moves at most, and
  // they see both tables change together.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
  next.reserve(sizes.size());
  for (const auto& [bind, bytes] : sizes) next.emplace_back(key_of(bind), bytes);
  for (auto& [address, bytes] : leaving) address = plain(address);
  base::MutexLock lock(mutex_);
  sizes_ = std::move(next);
  leaving_ = std::move(leaving);
}

std::uint32_t ReceiveBuffers::size_for(const std::optional<net::BindTarget>& bind) const {
  const std::uint32_t key = key_of(bind);
  base::MutexLock lock(mutex_);
  for (const auto& [k, bytes] : sizes_) {
    if (k == key) return bytes;
  }
  return 0;
}

std::optional<std::uint32_t> ReceiveBuffers::size_leaving_by(const net::IpAddress& local) const {
  // The scope must go here as it did in assign: fe80::1%2 is looked up as fe80::1, or it would
  // match nothing.
  const net::IpAddress wanted = plain(local);
  base::MutexLock lock(mutex_);
  for (const auto& [address, bytes] : leaving_) {
    if (address == wanted) return bytes;
  }
  return std::nullopt;
}

}  // namespace kelp::engine
