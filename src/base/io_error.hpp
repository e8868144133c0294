#pragma once
// An I/O failure as the user sees it: the system's message for an errno with
// the code ("No such file or directory (os error 2)"), or a message of our own.

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

namespace kelp {

class IoError {
 public:
  // What went wrong, coarse enough for callers to branch on.
  enum class Kind { Os, TimedOut, BrokenPipe, Other };

  // Empty; exists because Result<T, IoError>::error() needs it.
  IoError() = default;

  // From an errno value; the message is the system's text for the code.
  static IoError from_errno(int code);
  // From the errno left by the last failed call.
  static IoError last_os_error() { return from_errno(errno); }
  // From an error_code of the system or generic category (other categories keep
  // their message and no code).
  static IoError from_error_code(const std::error_code& ec);
  static IoError from_error_code(const boost::system::error_code& ec);
  // A failure the program describes itself, shown as the message alone.
  static IoError other(std::string message, Kind kind = Kind::Other);

  Kind kind() const { return kind_; }
  // The errno, or 0 when the error came from the program.
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int os_code, std::string message) : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string message_;
};

}  // namespace kelp

template <>
struct fmt::formatter<kelp::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelp::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
