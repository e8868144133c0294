#pragma once
// Which networks downloads may use: every usable one, the system's default
// route only, or the named adapters.

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::engine {

struct Networks {
  enum class Mode : std::uint8_t { Auto, System, Only };
  Mode mode = Mode::Auto;
  std::vector<std::string> names;  // adapter names or labels; used by Only alone

  static Networks automatic() { return {}; }
  static Networks system() { return {Mode::System, {}}; }
  static Networks only(std::vector<std::string> names) { return {Mode::Only, std::move(names)}; }

  friend bool operator==(const Networks&, const Networks&) = default;
};

}  // namespace kelp::engine
