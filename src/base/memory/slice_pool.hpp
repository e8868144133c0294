#pragma once
// SlicePool: reusable byte buffers of one download or one process, carved
// from regions of 2 MiB that the kernel may back with huge pages.
//
// Touching fresh memory costs a page fault per 4 KiB page; under a hypervisor
// that shadows page tables that fault costs more than the copy into the page,
// and letting the memory go (munmap) costs as much again. A region of 2 MiB
// takes one fault when the kernel gives it a huge page, and its slices are
// handed out again and again instead of being freed and allocated anew.
//
// Thread-safe. A slice keeps its region alive: a slice given back after its
// pool is gone, or beyond what the pool keeps, is simply let go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace kelp::base {

class SlicePool {
 public:
  struct Slice {
    std::shared_ptr<std::uint8_t> bytes;  // shares ownership of the region
    std::size_t capacity = 0;
  };

  // Keeps at most `max_free` slices that are not in use.
  explicit SlicePool(std::size_t max_free) : max_free_(max_free) {}

  // A slice of at least `size` bytes: the one given back last that is large
  // enough, or the first of a new region cut into slices of `size` rounded up
  // to whole pages (the others are kept as free ones). Throws std::bad_alloc
  // when no memory can be mapped.
  Slice take(std::size_t size);
  void put(Slice slice);
  std::size_t free_count() const;
  // Lets every free slice go; a region is unmapped once none of its slices
  // is held. For a quiet spell only: the next take() faults fresh pages.
  void release_free();

 private:
  const std::size_t max_free_;
  mutable Mutex mutex_;
  std::vector<Slice> free_ KELP_GUARDED_BY(mutex_);
};

}  // namespace kelp::base
