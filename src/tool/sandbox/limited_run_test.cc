/*
 * Runs real shell commands through RunLimited and checks captured output, the kill at the time
 * limit, the output cap and the failed start. The kill test looks up a grandchild in /proc, so
 * these tests need Linux.
 */
#include "tool/sandbox/limited_run.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/testing/wait.h"

namespace kolm::sandbox {
namespace {

// cat ends only when its input does, so this also shows that the pipe is closed once the input is
// written.
TEST(RunLimited, CapturesOutputAndExit) {
  auto r = RunLimited({"/bin/sh", "-c", "cat; echo fehler >&2; exit 3"}, {"PATH=/usr/bin:/bin"}, "eingabe\n",
                      RunLimits{}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "eingabe\n");
  EXPECT_EQ(r->err, "fehler\n");
  EXPECT_FALSE(r->timed_out);
}

// Gone, or a zombie nobody reaps: /proc/PID/stat's third field is its state.
bool Gone(const std::string& pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
  // The second field is the program's name in parentheses and may itself contain spaces or
  // parentheses, so the search runs from the back: in "12 (sleep) S 1" the state S stands two
  // places after the last one. A vanished process leaves stat empty, which counts as gone.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// With no one holding the pipes, the read loop ends early and the 200 ms limit strikes while
// RunLimited waits for the process.
TEST(RunLimited, KillsAtTheTimeLimitWithItsChildren) {
  char dir[] = "/tmp/kolm-limited-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string pid_file = std::string(dir) + "/pid";
  // Neither holds the pipes, so only the kill of the whole group can end the grandchild.
  auto r = RunLimited({"/bin/sh", "-c",
                       "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file +
                           "'; exec sleep 600 </dev/null >/dev/null 2>&1"},
                      {"PATH=/usr/bin:/bin"}, "", RunLimits{std::chrono::milliseconds(200), 1024}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  std::remove(pid_file.c_str());
  ::rmdir(dir);
  ASSERT_FALSE(pid.empty());
  // SIGKILL takes effect a little later than the call returns, hence the wait.
  bool gone = kolm::testing::WaitUntil([&] { return Gone(pid); });
  EXPECT_TRUE(gone) << "the grandchild " << pid << " still runs";
  if (!gone) ::kill(std::stoi(pid), SIGKILL);
}

// The output is far larger than a pipe holds by default, so head could not finish, nor the shell
// exit with 0, if reading stopped at the cap.
TEST(RunLimited, CapsTheOutputButReadsToTheEnd) {
  auto r = RunLimited({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"}, {"PATH=/usr/bin:/bin"}, "",
                      RunLimits{std::chrono::seconds(10), 1000}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->out.size() + r->err.size(), 1000u);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunLimited, AMissingProgramIsAnError) {
  EXPECT_FALSE(RunLimited({"/nicht/da"}, {}, "", RunLimits{}, nullptr).ok());
}

}  // namespace
}  // namespace kolm::sandbox
