#include "engine/http/receive_buffers.hpp"

namespace kelp::engine {

namespace {
std::uint32_t key_of(const std::optional<net::BindTarget>& bind) { return bind ? bind->index : 0; }
}  // namespace

void ReceiveBuffers::assign(const Sizes& sizes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
  next.reserve(sizes.size());
  for (const auto& [bind, bytes] : sizes) next.emplace_back(key_of(bind), bytes);
  base::MutexLock lock(mutex_);
  sizes_ = std::move(next);
}

std::uint32_t ReceiveBuffers::size_for(const std::optional<net::BindTarget>& bind) const {
  const std::uint32_t key = key_of(bind);
  base::MutexLock lock(mutex_);
  for (const auto& [k, bytes] : sizes_) {
    if (k == key) return bytes;
  }
  return 0;
}

}  // namespace kelp::engine
