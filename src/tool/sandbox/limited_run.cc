/*
 * Starts a child through posix_spawn with three pipes, then moves its input and output in one poll
 * loop until both output pipes reach their end. A second loop waits for the process itself, since
 * it may close its outputs and run on. Both loops check the same deadline and cancelled(), and the
 * killed flag carries over from the first to the second so that the group is killed once.
 */
#include "tool/sandbox/limited_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kolm::sandbox {

namespace {

// Owns one descriptor. Close() sets fd to -1, so closing early and again in the destructor is
// harmless, and each early return releases the pipes opened so far.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers borrow from the strings in v, which must outlive the spawn call. The closing null
// ends the array, as argv and envp require.
std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result<RunOutput> RunLimited(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& input, const RunLimits& limits,
                             const std::function<bool()>& cancelled) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return ErrnoError(errno);
  Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoError(errno);
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return ErrnoError(errno);
  Fd err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // sockets of the tool stay with the tool
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid; kill(-pid) below
  // depends on that.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);  // the tool blocks SIGTERM; the child must not
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it held out_w or err_w, the reads
  // below would never see the end of output.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) return ErrnoError(rc).Wrap(argv[0] + " startet nicht");

  RunOutput res;
  size_t written = 0;
  if (input.empty()) in_w.Close();
  // A blocking write of a large input could hang while the child, itself blocked on a full output
  // pipe, waits for this loop to read.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  bool killed = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int nfds = 0;
    for (Fd* f : {&out_r, &err_r})
      if (f->fd >= 0) fds[nfds++] = {f->fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[nfds++] = {in_w.fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At most 100 ms per poll, so cancelled() is asked regularly even when the child is silent.
    // Past the deadline the wait is 0, not negative, which poll would take as forever.
    int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (!killed && (std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled()))) {
      res.timed_out = std::chrono::steady_clock::now() >= deadline;
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (in_w.fd >= 0 && fds[i].fd == in_w.fd) {
        ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // When the child no longer reads its input, the rest counts as written, so the pipe is
        // closed and the outputs are still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) in_w.Close();
        continue;
      }
      Fd* f = fds[i].fd == out_r.fd ? &out_r : &err_r;
      std::string* dst = f == &out_r ? &res.out : &res.err;
      ssize_t r = ::read(f->fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        f->Close();
        continue;
      }
      // Both outputs share the cap: with a cap of 1000 and 900 + 50 bytes kept, room is 50, so a
      // read of 200 bytes keeps 50 and sets truncated.
      size_t room = limits.output_cap - std::min(limits.output_cap, res.out.size() + res.err.size());
      size_t take = std::min(room, static_cast<size_t>(r));
      dst->append(buf, take);
      if (take < static_cast<size_t>(r)) res.truncated = true;
    }
  }
  in_w.Close();
  // A command that closed its output may still run: the time limit holds until it ends.
  int status = 0;
  for (;;) {
    // After a kill the wait may block, as the end is near; before it, WNOHANG returns 0 while the
    // child runs, and the loop looks at the deadline every 10 ms.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w < 0) continue;
    if (std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled())) {
      res.timed_out = std::chrono::steady_clock::now() >= deadline;
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!killed) ::kill(-pid, SIGKILL);  // leftovers of the group, e.g. a background job
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace kolm::sandbox
