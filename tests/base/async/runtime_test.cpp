#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelp::base {
namespace {

using boost::asio::awaitable;

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(block_on(rt,
                        []() -> awaitable<void> {
                          throw std::logic_error("bug");
                          co_return;
                        }()),
               std::logic_error);
}

}  // namespace
}  // namespace kelp::base
