/*
 * Turns a parse error into an exception quoting the link, so tests can use the result directly.
 */
#include "url.hpp"

#include <stdexcept>
#include <string>

namespace kelp::test {

base::Url url(std::string_view link) {
  auto parsed = base::Url::parse(link);
  if (!parsed) {
    throw std::invalid_argument("not a link: \"" + std::string(link) + "\": " + std::string(parsed.error().message));
  }
  return std::move(*parsed);
}

}  // namespace kelp::test
