/*
 * Walks both paths in step, passing over parts that say nothing, so "a//b/." matches "./a/b" while
 * "/a" differs from "a" by its root part.
 */
#include "base/same_folder.hpp"

namespace kelp::base {

namespace {

using Iter = std::filesystem::path::const_iterator;

// The next part that says something, from `it` on.
Iter next_part(Iter it, Iter end) {
  while (it != end && (it->empty() || it->native() == ".")) ++it;
  return it;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  Iter i = next_part(a.begin(), a.end());
  Iter j = next_part(b.begin(), b.end());
  while (i != a.end() && j != b.end()) {
    if (i->native() != j->native()) return false;
    i = next_part(++i, a.end());
    j = next_part(++j, b.end());
  }
  // Both must be used up: "a" against "a/b" leaves "b" over.
  return i == a.end() && j == b.end();
}

}  // namespace kelp::base
