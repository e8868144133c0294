#pragma once
// Errors are values across the whole program: every fallible operation returns
// a Result. Exceptions are kept for bugs and allocation failure.

#include <boost/system/result.hpp>

namespace kelp {

template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace kelp
