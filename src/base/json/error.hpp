#pragma once
// The error of the JSON layer. Its message is the whole display text; the
// typed readers produce the fixed texts ("missing field `x`", "invalid type:
// ..., expected ...") that callers pass on unchanged.

#include <string>

namespace kelp::base::json {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace kelp::base::json
