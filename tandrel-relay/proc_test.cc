#include "proc.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace proc {
namespace {

TEST(Run, CapturesOutputAndStatus) {
  Result r = run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(run({"sh", "-c", "echo out; echo err >&2"}, 30, Errors::discarded).output, "out\n");
}

TEST(Run, AProgramThatCannotStartIsReported) {
  Result r = run({"tandrel-no-such-program"}, 30);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("tandrel-no-such-program"), std::string::npos) << r.error;
}

TEST(Run, AHungChildIsKilledAtTheDeadline) {
  // One keeps its output open, the other closes it and goes on running.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    Result r = run({"sh", "-c", script}, 0.3);
    EXPECT_TRUE(r.timed_out) << script;
    EXPECT_EQ(r.status, 128 + SIGKILL) << script;
  }
}

TEST(Run, TheChildDoesNotInheritBlockedOrIgnoredSignals) {
  // The bridge blocks SIGTERM and ignores SIGPIPE; its children must not.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  Result r = run({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, 30);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(r.output.find("SigBlk:\t0000000000000000"), std::string::npos) << r.output;
  // sh itself may ignore nothing or a few signals, but never SIGPIPE (bit 13) from us.
  auto ign = r.output.substr(r.output.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << r.output;
}

}  // namespace
}  // namespace proc
