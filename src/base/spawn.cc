#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kolm {
namespace {

// Where the child parks the descriptors it was given before it places them; above anything the
// standard streams and descriptor 3 could be.
constexpr int kParked = 10;

std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// The program's own PATH searched as posix_spawnp does, before the fork, so that the child
// only execs.
Result<std::string> Resolve(const std::string& program) {
  if (program.empty()) return ErrnoError(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* own = std::getenv("PATH");
  std::string path = own ? own : "/bin:/usr/bin";
  int first_err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = colon == start ? "." : path.substr(start, colon - start);
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_err = EACCES;
    }
    start = colon + 1;
  }
  return ErrnoError(first_err);
}

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The child's side, between fork and exec: system calls only, nothing that allocates or locks.
[[noreturn]] void BecomeChild(const char* path, char* const* argv, char* const* envp,
                              const ChildLaunch& launch, pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) { ReportAndExit(report_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The parent may have gone before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  int parked[3] = {-1, -1, -1};
  const int given[3] = {launch.stdout_fd, launch.stderr_fd, launch.fd3};
  for (int i = 0; i < 3; ++i)
    if (given[i] >= 0 && (parked[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, kParked)) < 0) fail(errno);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) fail(errno);
  if (::dup2(null_in, 0) < 0) fail(errno);
  if (::dup2(parked[0] >= 0 ? parked[0] : null_out, 1) < 0) fail(errno);
  if (::dup2(parked[1] >= 0 ? parked[1] : null_out, 2) < 0) fail(errno);
  int first_closed = 3;
  if (parked[2] >= 0) {
    if (::dup2(parked[2], kChildFd3) < 0) fail(errno);
    first_closed = kChildFd3 + 1;
  }
  // Marked rather than closed, so that the report descriptor still works if the exec fails.
  if (::close_range(static_cast<unsigned>(first_closed), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    fail(errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  ReportAndExit(report_fd, errno);
}

}  // namespace

Result<pid_t> SpawnChild(const ChildLaunch& launch) {
  auto path = Resolve(launch.program);
  if (!path.ok()) return path.error();
  auto argv = Pointers(launch.argv);
  auto envp = Pointers(launch.env);
  if (launch.argv.empty()) argv.insert(argv.begin(), const_cast<char*>(path->c_str()));

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError(errno);
  pid_t parent = ::getpid();
  // No handler of the program may run in the child before the exec resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) BecomeChild(path->c_str(), argv.data(), envp.data(), launch, parent, report[1]);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return ErrnoError(fork_err);
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ErrnoError(n == sizeof child_err ? child_err : EIO);
}

Result<int> PipeHolding(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError(errno);
  if (bytes.size() > 65536) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full pipe: more than the system lets one pipe hold.
      err = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return ErrnoError(err);
  }
  ::fcntl(fds[0], F_SETFL, 0);
  return fds[0];
}

}  // namespace kolm
