#pragma once
// fields_of: response header fields written down as (name, value) pairs, kept
// in their order (the readers take the first of a name).

#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>

namespace kelp::test {

template <class Pairs>
boost::beast::http::fields fields_of(const Pairs& list) {
  boost::beast::http::fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

inline boost::beast::http::fields fields_of(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  return fields_of<decltype(list)>(list);
}

}  // namespace kelp::test
