#pragma once
// RangeSet: a set of byte positions of one file as sorted, merged half-open
// ranges. The scheduler's to-do set, the disk writer's written ranges and the
// journal's done ranges are all RangeSets. A plain value: sharing and locking
// are the holder's business.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelp::engine {

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // exclusive
  std::uint64_t length() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class RangeSet {
 public:
  RangeSet() = default;

  // Adds [start, end); ranges that overlap or touch it merge. Empty or reversed
  // ranges change nothing.
  void insert(std::uint64_t start, std::uint64_t end);
  // Removes [start, end).
  void subtract(std::uint64_t start, std::uint64_t end);
  // The parts of [0, end) that the set does not cover.
  RangeSet gaps_below(std::uint64_t end) const;
  // `cells` bytes, each the covered share of its slice of [0, size) scaled to 0..255.
  std::vector<std::uint8_t> coverage_map(std::uint64_t size, std::size_t cells) const;

  // Sum of the ranges' lengths.
  std::uint64_t total() const;
  bool empty() const { return ranges_.empty(); }
  // True when [start, end) is wholly covered (an empty range always is).
  bool contains(std::uint64_t start, std::uint64_t end) const;

  const std::vector<ByteRange>& ranges() const { return ranges_; }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::vector<ByteRange> ranges_;
};

}  // namespace kelp::engine
