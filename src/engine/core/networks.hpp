#pragma once
// Networks: which networks downloads may use. A setting of the manager that
// the route watch turns into routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelp::engine {

struct Networks {
  // Every usable network.
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  // The system's default route only.
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };
  // The networks of these names (an adapter's name or label, ASCII case ignored).
  struct Only {
    std::vector<std::string> names;
    friend bool operator==(const Only&, const Only&) = default;
  };

  // In the order of the variants; the texts travel in JSON as "mode".
  enum class Mode : std::uint8_t { Auto, System, Only };

  std::variant<Auto, System, Only> value{Auto{}};

  Networks() = default;
  Networks(Auto v) : value(v) {}             // NOLINT: implicit by design
  Networks(System v) : value(v) {}           // NOLINT
  Networks(Only v) : value(std::move(v)) {}  // NOLINT

  Mode mode() const { return static_cast<Mode>(value.index()); }
  // The names of Only, or nothing for the other modes.
  const std::vector<std::string>* only_names() const {
    const auto* only = std::get_if<Only>(&value);
    return only ? &only->names : nullptr;
  }

  friend bool operator==(const Networks&, const Networks&) = default;
};

// "auto", "system", "only".
constexpr std::string_view mode_text(Networks::Mode mode) {
  switch (mode) {
    case Networks::Mode::Auto:
      return "auto";
    case Networks::Mode::System:
      return "system";
    case Networks::Mode::Only:
      return "only";
  }
  return "auto";
}

constexpr std::optional<Networks::Mode> mode_from_text(std::string_view text) {
  if (text == "auto") return Networks::Mode::Auto;
  if (text == "system") return Networks::Mode::System;
  if (text == "only") return Networks::Mode::Only;
  return std::nullopt;
}

}  // namespace kelp::engine
