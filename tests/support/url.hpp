#pragma once
// url(): the parsed link a test wrote down, or a failure of the test that
// names the link (an exception, which gtest reports as the test's failure).

#include <string_view>

#include "base/url/url.hpp"

namespace kelp::test {

base::Url url(std::string_view link);

}  // namespace kelp::test
