#include "startup/watchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Watchdog, FiresOnlyOnAdoptionByProcessOne) {
  struct Case {
    int recorded, current;
    bool orphaned;
  } cases[] = {
      {4242, 1, true},      // host gone, adopted by init
      {4242, 4242, false},  // host still there
      {4242, 777, false},   // adopted by a subreaper
      {1, 1, false},        // started by init in the first place
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup::_orphaned(c.recorded, c.current), c.orphaned)
        << c.recorded << " -> " << c.current;
  }
}

TEST(Watchdog, ChecksBeforeFirstSleepThenEveryFiveSeconds) {
  std::vector<int> parents = {100, 100, 100, 1};
  std::size_t asked = 0;
  std::vector<double> sleeps;
  sys::Sys s = sys::real();
  s.parent_pid = [&] { return parents[std::min(asked++, parents.size() - 1)]; };
  s.sleep = [&](double d) { sleeps.push_back(d); };
  bool ended = false;
  startup::_watch_parent(s, 100, [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(sleeps, (std::vector<double>{5.0, 5.0, 5.0}));

  // Adopted already at the first check: no sleep at all.
  parents = {1};
  asked = 0;
  sleeps.clear();
  ended = false;
  startup::_watch_parent(s, 100, [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sleeps.empty());
}

}  // namespace
