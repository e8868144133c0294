#include "base/same_folder.hpp"

#include <gtest/gtest.h>

namespace kelp::base {
namespace {

TEST(SameFolder, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/d", "/d", true},         {"/d/", "/d", true},  {"/d//e", "/d/e", true},
      {"/d/./e/.", "/d/e", true}, {"./d", "d", true},   {"/", "/", true},
      {"/./", "/", true},         {"", ".", true},      {"/d/e/..", "/d", false},  // ".." is never resolved
      {"/d/../d", "/d", false},   {"/d", "d", false},   {"/d", "/D", false},
      {"/d/e", "/d", false},      {"/d", "/de", false}, {"/d e", "/d", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_folder(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace kelp::base
