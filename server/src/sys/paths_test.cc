#include "sys/paths.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(Paths, InsideAndBelowCompareWholeComponents) {
  struct {
    const char* inner;
    const char* outer;
    bool inside;
    bool below;
  } cases[] = {
      {"/home/a/docs/x.pdf", "/home/a/docs", true, true},
      {"/home/a/docs/sub/x.pdf", "/home/a/docs", true, true},
      {"/home/a/docs/x.pdf", "/home/a/docs/", true, true},
      {"/home/a/docs-evil/x.pdf", "/home/a/docs", false, false},
      {"/home/a/docsx", "/home/a/docs", false, false},
      {"/home/a/x.pdf", "/home/a/docs", false, false},
      {"/home/a", "/home/a/docs", false, false},
      {"/x.pdf", "/", true, true},
      // The folder itself is inside, never below, however its end is spelt.
      {"/home/a/docs", "/home/a/docs", true, false},
      {"/home/a/docs", "/home/a/docs/", true, false},
      {"/home/a/docs/", "/home/a/docs", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
    EXPECT_EQ(path_below(c.inner, c.outer), c.below) << c.inner << " below " << c.outer;
  }
}

}  // namespace
}  // namespace sys
