#include "base/memory/slice_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace kelp::base {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kRegion = 2 << 20;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// `bytes` (a multiple of kRegion) of fresh memory aligned to kRegion, so that
// a huge page can back it whole; unmapped when the last owner lets go.
std::shared_ptr<std::uint8_t> map_region(std::size_t bytes) {
  const std::size_t span = bytes + kRegion;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(raw);
  auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(start), kRegion));
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  if (std::uint8_t* tail = aligned + bytes; tail != start + span) {
    ::munmap(tail, static_cast<std::size_t>(start + span - tail));
  }
  // A hint: without transparent huge pages the region is plain pages.
  (void)::madvise(aligned, bytes, MADV_HUGEPAGE);
  return std::shared_ptr<std::uint8_t>(aligned, [bytes](std::uint8_t* p) { ::munmap(p, bytes); });
}

}  // namespace

SlicePool::Slice SlicePool::take(std::size_t size) {
  size = round_up(std::max<std::size_t>(size, 1), kPage);
  {
    MutexLock lock(mutex_);
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (it->capacity >= size) {
        Slice s = std::move(*it);
        free_.erase(std::next(it).base());
        return s;
      }
    }
  }
  const std::size_t bytes = round_up(size, kRegion);
  std::shared_ptr<std::uint8_t> region = map_region(bytes);
  const std::size_t count = bytes / size;
  std::vector<Slice> spare;
  for (std::size_t i = 1; i < count; ++i) spare.push_back(Slice{{region, region.get() + i * size}, size});
  {
    MutexLock lock(mutex_);
    for (Slice& s : spare) {
      if (free_.size() >= max_free_) break;
      free_.push_back(std::move(s));
    }
  }
  return Slice{std::move(region), size};
}

void SlicePool::put(Slice slice) {
  MutexLock lock(mutex_);
  if (free_.size() < max_free_) free_.push_back(std::move(slice));
  // Otherwise the slice goes here, on the way out of the lock.
}

void SlicePool::release_free() {
  std::vector<Slice> gone;
  MutexLock lock(mutex_);
  gone.swap(free_);
  // The regions are unmapped here, on the way out of the lock.
}

std::size_t SlicePool::free_count() const {
  MutexLock lock(mutex_);
  return free_.size();
}

}  // namespace kelp::base
