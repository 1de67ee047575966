/*
 * Runs real shell commands through RunLimited and checks each limit by what comes back: the exit
 * status, the separate streams, the timeout flag and the output cap.
 */
#include "tool/sandbox/limited_run.h"

#include <gtest/gtest.h>

namespace kolm::sandbox {
namespace {

TEST(RunLimited, CapturesOutputAndExit) {
  auto r = RunLimited({"/bin/sh", "-c", "cat; echo fehler >&2; exit 3"}, {"PATH=/usr/bin:/bin"}, "eingabe\n",
                      RunLimits{}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "eingabe\n");
  EXPECT_EQ(r->err, "fehler\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunLimited, KillsAtTheTimeLimitWithItsChildren) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes, so if only the shell were killed, reading to
  // their end would take 30 seconds and miss the bound of 5.
  auto r = RunLimited({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {"PATH=/usr/bin:/bin"}, "",
                      RunLimits{std::chrono::milliseconds(200), 1024}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunLimited, CapsTheOutputButReadsToTheEnd) {
  auto r = RunLimited({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"}, {"PATH=/usr/bin:/bin"}, "",
                      RunLimits{std::chrono::seconds(10), 1000}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->truncated);
  // The cap of 1000 bytes covers both streams together. The exit code 0 shows that head was not
  // left blocked on a full pipe.
  EXPECT_EQ(r->out.size() + r->err.size(), 1000u);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunLimited, AMissingProgramIsAnError) {
  EXPECT_FALSE(RunLimited({"/nicht/da"}, {}, "", RunLimits{}, nullptr).ok());
}

}  // namespace
}  // namespace kolm::sandbox
