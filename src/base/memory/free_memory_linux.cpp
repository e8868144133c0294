#include "base/memory/free_memory.hpp"

#include <vector>

#include <malloc.h>

#include "base/mutex.hpp"

namespace kelp::base {
namespace {

struct Pools {
  Mutex mutex;
  std::vector<SlicePool*> pools KELP_GUARDED_BY(mutex);
};

// Never freed, as the pools it names.
Pools& pools() {
  static auto* registry = new Pools;
  return *registry;
}

}  // namespace

void trim_when_quiet(SlicePool& pool) {
  Pools& r = pools();
  MutexLock lock(r.mutex);
  r.pools.push_back(&pool);
}

void release_free_memory() {
  std::vector<SlicePool*> listed;
  {
    Pools& r = pools();
    MutexLock lock(r.mutex);
    listed = r.pools;
  }
  for (SlicePool* pool : listed) pool->release_free();
  // After the pools: slices let go may have freed heap blocks of their own.
  (void)::malloc_trim(0);
}

}  // namespace kelp::base
