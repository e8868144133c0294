#pragma once
// A download's id in the list: a type of its own, so that a byte offset, a
// size or a count, all std::uint64_t too, cannot be passed where an id is
// meant. The state file and the page carry it as a plain number (`value`).
// No item has id 0.

#include <compare>
#include <cstdint>
#include <ostream>

namespace kelp::engine {

struct DownloadId {
  std::uint64_t value = 0;

  constexpr DownloadId() = default;
  constexpr explicit DownloadId(std::uint64_t v) : value(v) {}

  friend constexpr auto operator<=>(DownloadId, DownloadId) = default;
  // So that a test's failure names the id as a number.
  friend std::ostream& operator<<(std::ostream& out, DownloadId id) { return out << id.value; }
};

}  // namespace kelp::engine
