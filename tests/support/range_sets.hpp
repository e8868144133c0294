#pragma once
// set_of: a RangeSet written down as its [start, end) ranges.

#include <initializer_list>

#include "engine/core/range_set.hpp"

namespace kelp::test {

inline engine::RangeSet set_of(std::initializer_list<engine::ByteRange> ranges) {
  engine::RangeSet s;
  for (const auto& r : ranges) s.insert(r.start, r.end);
  return s;
}

}  // namespace kelp::test
