#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testing/wait.h"

namespace kolm {
namespace {

using kolm::testing::WaitUntil;

// Runs the child to its end and returns what it wrote and its wait status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran RunChild(ChildLaunch launch) {
  Ran r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  launch.stdout_fd = launch.stderr_fd = p[1];
  auto pid = SpawnChild(launch);
  ::close(p[1]);
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (pid.ok()) ::waitpid(*pid, &r.status, 0);
  return r;
}

// The shell's own descriptors, listed by a child of it (a listing of its own would show the
// listing's descriptor).
const char kListShellFds[] = "ls /proc/$$/fd";

TEST(SpawnChild, OnlyTheStreamsAndDescriptorThreeReachTheChild) {
  // Descriptors opened without close-on-exec, as libraries do (libpq's and hiredis's sockets).
  int leaky_file = ::open("/dev/null", O_RDONLY);
  int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_file, 0);
  ASSERT_GE(leaky_socket, 0);
  Ran plain = RunChild({.program = "sh", .argv = {"sh", "-c", kListShellFds}});
  EXPECT_EQ(plain.out, "0\n1\n2\n");

  auto held = PipeHolding("geheim");
  ASSERT_TRUE(held.ok());
  Ran with3 = RunChild({.program = "/bin/sh",
                        .argv = {"sh", "-c", std::string(kListShellFds) + "; cat <&3"},
                        .fd3 = *held});
  ::close(*held);
  EXPECT_EQ(with3.out, "0\n1\n2\n3\ngeheim");

  ::close(leaky_file);
  ::close(leaky_socket);
}

// The source may itself be descriptor 3 (close-on-exec, as ours are) or one of the standard
// streams the child gets replaced: the child's 3 is still what the parent had there.
TEST(SpawnChild, DescriptorThreeComesFromAnySource) {
  for (int source : {3, 0, 1, 2}) {
    int saved = ::fcntl(source, F_DUPFD_CLOEXEC, 10);  // -1 when nothing is open there
    auto held = PipeHolding("aus " + std::to_string(source));
    ASSERT_TRUE(held.ok());
    if (*held != source) {
      ASSERT_EQ(::dup3(*held, source, O_CLOEXEC), source);
      ::close(*held);
    }
    ASSERT_EQ(::fcntl(source, F_SETFD, FD_CLOEXEC), 0);
    Ran r = RunChild({.program = "/bin/sh", .argv = {"sh", "-c", "cat <&3"}, .fd3 = source});
    if (saved >= 0) {
      ::dup3(saved, source, O_CLOEXEC);
      if (source < 3) ::fcntl(source, F_SETFD, 0);  // the standard streams stay inheritable
      ::close(saved);
    } else {
      ::close(source);
    }
    EXPECT_EQ(r.out, "aus " + std::to_string(source)) << "source " << source;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "source " << source;
  }
}

TEST(SpawnChild, StandardInputIsTheNullDeviceAndSignalsAreTheDefaults) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto saved = signal(SIGPIPE, SIG_IGN);
  Ran r = RunChild(
      {.program = "/bin/sh",
       .argv = {"sh", "-c", "readlink /proc/self/fd/0; grep -E '^Sig(Blk|Ign)' /proc/self/status"},
       .env = {"PATH=/usr/bin:/bin"}});
  signal(SIGPIPE, saved);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.out, "/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnChild, ProgramsAreFoundInPathOrTheStartFails) {
  Ran found = RunChild({.program = "echo", .argv = {"echo", "da"}});
  EXPECT_EQ(found.out, "da\n");
  char plain[] = "/tmp/kolm-spawn-XXXXXX";
  int fd = ::mkstemp(plain);  // mode 0600: no execute bit
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"kolm-gibt-es-nicht", "No such file or directory"},
      {"/nicht/da", "No such file or directory"},
      {plain, "Permission denied"},
      {"/etc", "Permission denied"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto pid = SpawnChild({.program = c.program, .argv = {c.program}});
    ASSERT_FALSE(pid.ok()) << c.program;
    EXPECT_EQ(pid.error().message(), c.error) << c.program;
  }
  ::unlink(plain);
}

// The death signal follows the thread that started the child: a child started from a thread
// that ends gets the terminate signal then, and so does every child when the program ends.
TEST(SpawnChild, ChildGetsTheTerminateSignalWhenItsStarterEnds) {
  pid_t child = -1;
  std::thread([&child] {
    auto pid = SpawnChild({.program = "/bin/sleep", .argv = {"sleep", "60"}});
    if (pid.ok()) child = *pid;
  }).join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(PipeHolding, HoldsMoreThanThePipesDefaultSize) {
  std::string big(200000, 'x');
  auto fd = PipeHolding(big);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(*fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(*fd);
  EXPECT_EQ(got, big) << "read to its end, the write side already closed";
}

}  // namespace
}  // namespace kolm
