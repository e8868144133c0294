/*
 * Keeps byte ranges sorted and disjoint, with a gap between neighbours, so that binary search
 * finds the place of a change. insert and subtract each locate the run of affected ranges and
 * replace it with what remains. The reading methods rely on that order and would give wrong
 * answers without it.
 */
#include "engine/core/range_set.hpp"

#include <algorithm>
#include <cmath>

namespace kelp::engine {

void RangeSet::insert(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // [n, m) are the ranges that overlap or touch [start, end).
  auto first = std::partition_point(ranges_.begin(), ranges_.end(), [&](const ByteRange& r) { return r.end < start; });
  auto last = std::partition_point(first, ranges_.end(), [&](const ByteRange& r) { return r.start <= end; });
  if (first == last) {
    ranges_.insert(first, ByteRange{start, end});
    return;
  }
  // With [0, 10) and [20, 30) stored, inserting [10, 20) selects both, as touching counts, and
  // leaves the single range [0, 30).
  ByteRange merged{std::min(start, first->start), std::max(end, (last - 1)->end)};
  *first = merged;
  ranges_.erase(first + 1, last);
}

void RangeSet::subtract(std::uint64_t start, std::uint64_t end) {
  if (start >= end || ranges_.empty()) return;
  // Unlike in insert, a range that merely touches the span shares no byte with it and stays out of
  // the run.
  auto first = std::partition_point(ranges_.begin(), ranges_.end(), [&](const ByteRange& r) { return r.end <= start; });
  auto last = std::partition_point(first, ranges_.end(), [&](const ByteRange& r) { return r.start < end; });
  if (first >= last) return;
  // Up to two pieces survive: [0, 100) less [40, 60) leaves [0, 40) and [60, 100). They are
  // computed before the erase, which invalidates first and last.
  ByteRange leftovers[2];
  std::size_t count = 0;
  if (first->start < start) leftovers[count++] = ByteRange{first->start, start};
  if (end < (last - 1)->end) leftovers[count++] = ByteRange{end, (last - 1)->end};
  auto at = ranges_.erase(first, last);
  ranges_.insert(at, leftovers, leftovers + count);
}

RangeSet RangeSet::gaps_below(std::uint64_t end) const {
  RangeSet gaps;
  std::uint64_t cursor = 0;
  for (const auto& r : ranges_) {
    if (r.start >= end) break;
    // For [10, 20) and an end of 30, this adds [0, 10), and the step after the loop adds [20, 30).
    if (r.start > cursor) gaps.ranges_.push_back(ByteRange{cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < end) gaps.ranges_.push_back(ByteRange{cursor, end});
  return gaps;
}

std::vector<std::uint8_t> RangeSet::coverage_map(std::uint64_t size, std::size_t cells) const {
  std::vector<std::uint8_t> map(cells, 0);
  if (cells == 0 || size == 0) return map;
  // A cell is at least one byte wide: with size 4 and 8 cells, only the first four can fill.
  const double w = std::max(static_cast<double>(size) / static_cast<double>(cells), 1.0);
  std::vector<double> acc(cells, 0.0);
  const std::size_t last_cell = cells - 1;
  for (const auto& r : ranges_) {
    const std::uint64_t e = std::min(r.end, size);
    if (r.start >= e) continue;
    const double s = static_cast<double>(r.start);
    const double ed = static_cast<double>(e);
    const auto first = std::min<std::size_t>(last_cell, static_cast<std::size_t>(std::floor(s / w)));
    const auto last = std::min<std::size_t>(last_cell, static_cast<std::size_t>(std::floor((ed - 1) / w)));
    for (std::size_t i = first; i <= last; ++i) {
      const double lo = std::max(static_cast<double>(i) * w, s);
      const double hi = std::min(static_cast<double>(i + 1) * w, ed);
      acc[i] += std::max(0.0, hi - lo);
    }
  }
  for (std::size_t i = 0; i < cells; ++i) {
    // std::round takes halves away from zero, as the map's rounding must.
    map[i] = static_cast<std::uint8_t>(std::round(std::clamp(acc[i] / w, 0.0, 1.0) * 255.0));
  }
  return map;
}

std::uint64_t RangeSet::total() const {
  std::uint64_t sum = 0;
  for (const auto& r : ranges_) sum += r.length();
  return sum;
}

bool RangeSet::contains(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return true;
  // Touching ranges are merged, so a covered span lies within one range, and the first one ending
  // after start decides.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(), [&](const ByteRange& r) { return r.end <= start; });
  return it != ranges_.end() && it->start <= start && end <= it->end;
}

}  // namespace kelp::engine
