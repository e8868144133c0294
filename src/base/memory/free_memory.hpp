#pragma once
// What a quiet process gives back: the free slices of the pools that live as
// long as the process, and the free pages malloc keeps in its arenas (a
// freed block stays resident until the arena is trimmed, and the threads'
// arenas are hardly ever trimmed by free() itself). Platform code
// (free_memory_linux.cpp).
//
// Thread-safe. Only for a quiet spell (see QuietTrim): what is given back is
// faulted in again by the next use.

#include "base/memory/slice_pool.hpp"

namespace kelp::base {

// Adds a pool to those release_free_memory() trims; it must live as long as
// the process.
void trim_when_quiet(SlicePool& pool);
void release_free_memory();

}  // namespace kelp::base
