#pragma once
// Percent-decoding as the URL Standard defines it: "%" and two hexadecimal
// digits (either case) become that byte; every other byte, including a "%"
// that does not start such a triple, and "+", is kept as it is. The result is
// bytes, not necessarily UTF-8.

#include <string>
#include <string_view>

namespace kelp::base {

std::string percent_decode(std::string_view input);

}  // namespace kelp::base
