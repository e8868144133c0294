/*
 * Turns errno values, error codes and the program's own messages into one error form. Both
 * overloads for error codes end in from_errno or other, so the number survives only where it is an
 * errno.
 */
#include "base/io_error.hpp"

namespace kelp {

IoError IoError::from_errno(int code) {
  Kind kind = code == ETIMEDOUT ? Kind::TimedOut : Kind::Os;
  return IoError(kind, code, std::system_category().message(code));
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return other(ec.message());
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return from_errno(ec.value());
  }
  return other(ec.message());
}

IoError IoError::other(std::string message, Kind kind) { return IoError(kind, 0, std::move(message)); }

std::string IoError::to_string() const {
  // Code 0 is what other() stores, so such a message gets no suffix.
  if (os_code_ == 0) return message_;
  return fmt::format("{} (os error {})", message_, os_code_);
}

}  // namespace kelp
