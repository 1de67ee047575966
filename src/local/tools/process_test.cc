/*
 * Checks the bounded log, the conditions a child starts under, how its end is reported and the
 * environment built for the hub. The process tests run real system programs and small shell
 * scripts and let them report what they see. Run starts a child, waits for its end and leaves it
 * in proc, so the log read afterwards is complete. Tests that need options, a signal or a failed
 * start call StartCommand themselves.
 */
#include "local/tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/wait.h"
#include "local/tools/testing/stand_in.h"

namespace kolm::local {
namespace {

using kolm::testing::ReadFile;
using kolm::testing::TempHome;
using kolm::testing::WaitUntil;
using kolm::testing::WriteScript;

// With a limit of 4, "abcd" fills the log, "ef" pushes out "ab" and "gh" pushes out "cd", which
// leaves "efgh".
TEST(LogWriterTest, KeepsTheLastBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"under the limit", {"ab", "cd"}, "abcd"},
      {"exactly the limit", {"abcd", "ef", "gh"}, "efgh"},
      {"older bytes dropped", {"abc", "def"}, "cdef"},
      {"one write beyond the limit", {"x", "0123456789"}, "6789"},
      {"empty writes", {"", "ab", ""}, "ab"},
  };
  for (const auto& c : cases) {
    LogWriter w(4);
    uint64_t total = 0;
    for (const auto& s : c.writes) {
      // Dropped bytes count as taken too: the ten-byte write returns 10 although four bytes stay,
      // and written() then stands at 11 with the "x" before it.
      EXPECT_EQ(w.Write(s), s.size()) << c.name;
      total += s.size();
    }
    EXPECT_EQ(w.String(), c.want) << c.name;
    EXPECT_EQ(w.written(), total) << c.name;
  }
}

TEST(LogWriterTest, OneMebibyteWriteLeavesExactlyItsTail) {
  std::string big(1 << 20, '\0');
  // 7 and 26 share no factor, so the letters repeat only after 26 bytes (a, h, o, v, c and so on)
  // and a tail shifted by fewer bytes than that would not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  LogWriter w;
  w.Write("head");
  w.Write(big);
  // The kept part starts at offset 1048576 - 24576 = 1024000, so nothing of "head" may remain.
  EXPECT_EQ(w.String(), big.substr(big.size() - kLogLimit));
}

class ProcessTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a test has one script at a time and a further call replaces it.
  std::string Script(const std::string& body) { return WriteScript(home.root() + "/t", body); }
  // The default environment holds just PATH, which scripts need to find programs such as cat and
  // sleep. After a failed start the result is neither clean nor described, and proc keeps its
  // former value.
  ProcEnd Run(const std::string& path, const std::vector<std::string>& args = {},
              std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    auto p = StartCommand(path, args, env);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    proc = std::move(p).value();
    return proc->Wait();
  }
  TempHome home;
  std::shared_ptr<CommandProc> proc;
};

TEST_F(ProcessTest, ArgumentsEnvironmentAndOneOutputStream) {
  // printf repeats its format for each argument, so the brackets show that blanks and the empty
  // argument arrive unchanged. cat returns only at the end of its input; with /dev/null that is at
  // once and with status 0.
  std::string path = Script(
      "printf '[%s]' \"$0\" \"$@\"; echo; echo \"$ONLY\"; echo err >&2; echo out\n"
      "cat; echo \"stdin:$?\"\n");
  ProcEnd end = Run(path, {"a b", "", "c"}, {"ONLY=this", "PATH=/usr/bin:/bin"});
  EXPECT_TRUE(end.clean);
  EXPECT_EQ(end.description, "exit status 0");
  std::string log = proc->out().String();
  EXPECT_EQ(log.substr(0, log.find('\n')), "[" + path + "][a b][][c]");
  // The script writes to stderr between two writes to stdout; finding the three lines in that
  // order shows that the streams are not collected separately.
  EXPECT_NE(log.find("this\nerr\nout\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdin:0"), std::string::npos) << "stdin is empty, not the terminal";
}

TEST_F(ProcessTest, EitherStreamCanBeDropped) {
  // echo is built into the shell, so the empty environment used below is enough.
  std::string path = Script("echo out; echo err >&2\n");
  for (bool drop_out : {true, false}) {
    SpawnOptions o;
    o.discard_stdout = drop_out;
    o.discard_stderr = !drop_out;
    auto p = StartCommand(path, {}, {}, o);
    ASSERT_TRUE(p.ok());
    (*p)->Wait();
    EXPECT_EQ((*p)->out().String(), drop_out ? "err\n" : "out\n");
  }
}

// Being ended by a signal is not a failure in itself: terminate and interrupt count as a clean
// stop, hangup and kill do not. The shell sends each signal to itself through $$.
TEST_F(ProcessTest, EndsAreClassified) {
  struct Case {
    const char* body;
    bool clean;
    const char* description;
  } cases[] = {
      {"exit 0", true, "exit status 0"},           {"exit 1", false, "exit status 1"},
      {"exit 255", false, "exit status 255"},      {"kill -TERM $$", true, "signal: terminated"},
      {"kill -INT $$", true, "signal: interrupt"}, {"kill -KILL $$", false, "signal: killed"},
      {"kill -HUP $$", false, "signal: hangup"},
  };
  for (const auto& c : cases) {
    ProcEnd end = Run(Script(std::string(c.body) + "\n"));
    EXPECT_EQ(end.clean, c.clean) << c.body;
    EXPECT_EQ(end.description, c.description) << c.body;
    EXPECT_EQ(end.ErrorText(), c.clean ? "" : c.description) << c.body;
  }
}

// The application blocks SIGTERM in headless runs and ignores SIGPIPE; children must not.
TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // A blocked mask and an ignored signal both survive exec, so they are set before the two starts
  // and restored only after both. The sleep shows the effect of a signal, the grep reads the
  // kernel's own record of the child's state.
  auto saved = signal(SIGPIPE, SIG_IGN);
  auto p = StartCommand("/bin/sleep", {"30"}, {});
  auto q = StartCommand("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {});
  signal(SIGPIPE, saved);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(q.ok());
  (*p)->Signal(SIGTERM);
  // Had the block been inherited, the signal would stay pending and the sleep would run its 30
  // seconds to a normal exit.
  EXPECT_EQ((*p)->Wait().description, "signal: terminated");
  (*q)->Wait();
  unsigned long long blocked = 1, ignored = 1;
  ASSERT_EQ(
      sscanf((*q)->out().String().c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2);
  EXPECT_EQ(blocked, 0u);
  // Signal n is bit n - 1 of the mask: on Linux SIGPIPE is 13 and SIGTERM 15, so the bits tested
  // are 0x1000 and 0x4000.
  EXPECT_EQ(ignored & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1))), 0u);
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  std::string plain = home.root() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  // A missing file, a folder and a file without the executable bit: each must fail in StartCommand
  // itself rather than appear as a child that ended badly.
  for (const std::string& path : {home.root() + "/missing", home.root(), plain}) {
    auto p = StartCommand(path, {}, {});
    EXPECT_FALSE(p.ok()) << path;
  }
  auto p = StartCommand(home.root() + "/missing", {}, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "No such file or directory");
}

TEST_F(ProcessTest, ChildSeesOnlyItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int fds[2];
  // This pipe also lacks close-on-exec. Any of the three descriptors reaching the child would add
  // a number to the listing below.
  ASSERT_EQ(::pipe(fds), 0);
  Run("/bin/ls", {"/proc/self/fd"});
  EXPECT_EQ(proc->out().String(), "0\n1\n2\n3\n") << "3 is the listing's own";
  Run("/bin/readlink", {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"});
  std::string links = proc->out().String();
  EXPECT_EQ(links.substr(0, 10), "/dev/null\n");
  // The first line, "/dev/null" with its newline, takes 10 characters. If the next is "pipe:[77]",
  // its newline is at 19 and the length 19 - 10 + 1 = 10 keeps it, so that out + out must equal
  // both remaining lines.
  std::string out = links.substr(10, links.find('\n', 10) - 10 + 1);
  EXPECT_EQ(out.substr(0, 6), "pipe:[");
  EXPECT_EQ(links.substr(10), out + out) << "stdout and stderr share one pipe";
  ::close(leaky);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ProcessTest, SecretsArriveOnDescriptorThreeAndNowhereElse) {
  SpawnOptions with_secrets;
  // The length is given because the text contains zero bytes; without it the string would end
  // after "password". 8 + 1 + 6 + 1 makes 16.
  with_secrets.secrets = std::string("password\0geheim\0", 16);
  // ls looks at the shell's descriptors, not its own, so the 3 it lists is the secrets' pipe. od
  // reads to the end of input and would hang if a write end were still open somewhere.
  auto p = StartCommand("/bin/sh", {"-c", "ls /proc/$$/fd; od -An -c <&3; cat /proc/$$/cmdline"},
                        {"PATH=/usr/bin:/bin"}, with_secrets);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->Wait();
  std::string out = (*p)->out().String();
  EXPECT_EQ(out.substr(0, 8), "0\n1\n2\n3\n");
  EXPECT_NE(out.find("p   a   s   s   w   o   r   d  \\0   g   e   h   e   i   m  \\0"),
            std::string::npos)
      << out;
  // od prints the letters spaced apart, so the plain word could only come from the command line,
  // which begins at /bin/sh.
  EXPECT_EQ(out.substr(out.find("/bin/sh")).find("geheim"), std::string::npos);
}

// Children outlive the request thread that started them, though their death signal is tied to
// the thread that started them.
TEST_F(ProcessTest, ChildOutlivesTheThreadThatAskedForIt) {
  std::shared_ptr<CommandProc> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::gettid());
    auto p = StartCommand("/bin/sleep", {"60"}, {});
    if (p.ok()) child = *p;
  }).join();
  ASSERT_TRUE(child);
  // Gone from the task list: the thread's end, death signals included, is through.
  std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(WaitUntil([&] { return ::access(task.c_str(), F_OK) != 0; }));
  // An empty result means that the child was still running after 300 ms.
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(300))) << "ended with its thread";
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait().description, "signal: terminated");
}

TEST_F(ProcessTest, SignalAfterTheEndDoesNothing) {
  ProcEnd end = Run("/bin/true");
  EXPECT_TRUE(end.clean);
  EXPECT_FALSE(proc->Running());
  proc->Signal(SIGTERM);
  proc->Signal(SIGKILL);
  // The recorded end stays available: a second Wait returns it again, unchanged by the signals
  // sent in between.
  EXPECT_EQ(proc->Wait().description, "exit status 0");
}

TEST_F(ProcessTest, ChildFloodingOneMebibyteLeavesItsLastBytes) {
  std::string big;
  // Counting upwards gives text that does not repeat in a short cycle, so lost, doubled or
  // reordered pieces show. One mebibyte is also far more than a pipe holds by default, so cat can
  // finish only while the pump keeps reading.
  for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i) + ",";
  big.resize(1 << 20);
  std::string file = home.root() + "/big";
  std::ofstream(file) << big;
  Run("/bin/cat", {file});
  EXPECT_EQ(proc->out().String(), big.substr(big.size() - kLogLimit));
  EXPECT_EQ(proc->out().written(), big.size());
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHoldTheEnd) {
  // The grandchild keeps the output open far longer than any step may take; the end must come
  // while it still lives, not when the pipe closes.
  const auto hold = std::chrono::duration_cast<std::chrono::seconds>(kolm::testing::kStepLimit * 4).count();
  const std::string pid_file = home.root() + "/grandchild";
  // The background sleep inherits the script's output. Its id goes through a file because the test
  // knows only the id of its direct child, and the log must hold nothing but "started".
  ProcEnd end = Run(Script("sleep " + std::to_string(hold) + " &\necho $! > '" + pid_file +
                           "'\necho started\nexit 3\n"));
  EXPECT_EQ(end.description, "exit status 3");
  EXPECT_EQ(proc->out().String(), "started\n");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // Still running, not a zombie nobody reaped: /proc/PID/stat's third field is its state.
  std::string stat;
  std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
  // The name in parentheses may itself contain blanks or parentheses, hence the search from the
  // end. In "4711 (sleep) S 1" the state stands two characters after the last parenthesis.
  size_t paren = stat.rfind(')');
  ASSERT_NE(paren, std::string::npos) << "the grandchild is gone";
  EXPECT_NE(stat.substr(paren + 2, 1), "Z") << "the grandchild still holds the pipe";
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(HubEnvTest, ReplacesTheHubEntriesAtTheEnd) {
  ::setenv("AI_HUB_URL", "https://inherited.example", 1);
  ::setenv("AI_HUB_API_KEY", "inherited-key", 1);
  ::setenv("KOLM_ENV_PROBE", "kept", 1);
  // The inherited values are set before the call because HubEnv reads the process environment at
  // that moment.
  std::vector<std::string> env = HubEnv("  https://hub.example \n", " key ");
  ::unsetenv("AI_HUB_URL");
  ::unsetenv("AI_HUB_API_KEY");
  ::unsetenv("KOLM_ENV_PROBE");
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 2], "AI_HUB_URL=https://hub.example");
  EXPECT_EQ(env.back(), "AI_HUB_API_KEY= key ") << "the key stays as given";
  int hub_entries = 0;
  // rfind with position 0 matches only at the start of the entry. A leftover inherited entry would
  // come before the new one, and a lookup that takes the first match would return the old value.
  for (const auto& e : env) hub_entries += e.rfind("AI_HUB_", 0) == 0;
  EXPECT_EQ(hub_entries, 2);
  EXPECT_NE(std::find(env.begin(), env.end(), "KOLM_ENV_PROBE=kept"), env.end());
}

}  // namespace
}  // namespace kolm::local
