#include <gtest/gtest.h>
#include <signal.h>

#include <system_error>

#include "sys/sys.h"

namespace sys {
namespace {

TEST(Run, CapturesOutputAndStatus) {
  const std::vector<std::string> script = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  static const struct {
    Errors errors;
    const char* out;
    const char* err;
  } cases[] = {
      {Errors::separate, "out\n", "err\n"},
      {Errors::merged, "out\nerr\n", ""},
      {Errors::discarded, "out\n", ""},
  };
  for (const auto& c : cases) {
    Expected<ProcResult> r = run_process(script, {.errors = c.errors});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
  ProcResult real = sys::real().run(script);
  EXPECT_EQ(real.out, "out\n");
  EXPECT_EQ(real.err, "err\n");
}

TEST(Run, OutputBeyondTheLimitIsReadAndDropped) {
  // 1 MB on each stream: more than a pipe holds, so the child finishes only if both are read.
  Expected<ProcResult> r =
      run_process({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 4"},
                  {.max_output_bytes = 1000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 4);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);
}

TEST(Run, AProgramThatCannotStartIsReported) {
  Expected<ProcResult> r = run_process({"tandrel-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot run tandrel-no-such-program: No such file or directory");
  try {
    sys::real().run({"tandrel-no-such-program"});
    ADD_FAILURE() << "ran a program that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), r.error());
  }
  EXPECT_EQ(run_process({}).error(), "empty command: Invalid argument");
}

TEST(Run, AHungChildIsKilledAtTheDeadline) {
  // One keeps its output open, the other closes it and goes on running.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    for (Errors errors : {Errors::separate, Errors::merged}) {
      Expected<ProcResult> r =
          run_process({"sh", "-c", script}, {.timeout_seconds = 0.3, .errors = errors});
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->timed_out) << script;
      EXPECT_EQ(r->status, 128 + SIGKILL) << script;
    }
  }
}

TEST(Run, TheChildDoesNotInheritBlockedOrIgnoredSignals) {
  // The bridge blocks SIGTERM and both programs ignore SIGPIPE; their children must not.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv = {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"};
  std::string through_seam = sys::real().run(argv).out;
  Expected<ProcResult> r = run_process(argv);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  for (const std::string& out : {r->out, through_seam}) {
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    // sh itself may ignore nothing or a few signals, but never SIGPIPE (bit 13) from us.
    auto ign = out.substr(out.find("SigIgn:\t") + 8, 16);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << out;
  }
}

}  // namespace
}  // namespace sys
