/*
 * Pins an error's printed form: one from an errno value or a std::error_code shows the system's
 * text with its number, a plain message stands alone, and ETIMEDOUT has its own kind.
 */
#include "base/io_error.hpp"

#include <gtest/gtest.h>

namespace kelp {
namespace {

TEST(IoError, DisplaysOsCodeOrMessageAlone) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(ENOENT).os_code(), ENOENT);
  EXPECT_EQ(IoError::other("made here").to_string(), "made here");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::connection_refused)).to_string(),
            "Connection refused (os error 111)");
  EXPECT_EQ(IoError::from_errno(ETIMEDOUT).kind(), IoError::Kind::TimedOut);
}

}  // namespace
}  // namespace kelp
