/*
 * Starts a program with posix_spawn and gathers its stdout and stderr through two pipes, each
 * drained into a string by a thread of its own. The readers append under mu_ and notify cv_, which
 * wakes the waiting methods to search the text gathered so far. Wait reaps the child and keeps its
 * status; from then on Signal and the destructor send nothing to that process id.
 */
#include "tests/support/kolm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace kolm::testing {

KolmProcess::KolmProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int fd3) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // order keeps the place where a name first came up, vars its latest entry: "A=1" followed by
    // "A=2" gives one A, with the value 2.
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e; ++e) put(*e);
  for (const auto& e : env) put(e);
  std::vector<std::string> envs;
  // An entry must be longer than its name and the equals sign: "HOME=" has 5 characters against 4
  // + 1 and is left out, an inherited empty variable likewise.
  for (const auto& n : order)
    if (vars[n].size() > n.size() + 1) envs.push_back(vars[n]);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Above 3 first, so that the dup2 below never meets a descriptor that already is 3.
  int moved = fd3 >= 0 ? ::fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1;
  if (moved >= 0) posix_spawn_file_actions_adddup2(&fa, moved, 3);
  // File actions run in the order they were added. This one comes last, since the dup2 calls still
  // need the pipe ends and the moved descriptor.
  posix_spawn_file_actions_addclosefrom_np(&fa, moved >= 0 ? 4 : 3);  // listeners of the test hub stay here
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must go too, even after a failed spawn, or the readers would never
  // meet the end of the file.
  if (moved >= 0) ::close(moved);
  ::close(out[1]);
  ::close(err[1]);
  out_thread_ = std::thread(&KolmProcess::Reader, this, out[0], &out_);
  err_thread_ = std::thread(&KolmProcess::Reader, this, err[0], &err_);
}

KolmProcess::~KolmProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void KolmProcess::Reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lk(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  // Counted after the last append, so a count of 2 means both strings are complete.
  std::lock_guard<std::mutex> lk(mu_);
  ++closed_pipes_;
  cv_.notify_all();
}

bool KolmProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool stderr_too) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return out_.find(text) != std::string::npos || (stderr_too && err_.find(text) != std::string::npos);
  });
}

std::optional<std::string> KolmProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::optional<std::string> line;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] {
    size_t pos = 0;
    while (pos < out_.size()) {
      size_t nl = out_.find('\n', pos);
      // A line counts once its newline is in: while "url: x" is unfinished the wait goes on, so
      // half a line is not returned.
      if (nl == std::string::npos) break;
      std::string l = out_.substr(pos, nl - pos);
      if (l.rfind(prefix, 0) == 0) {
        line = l;
        return true;
      }
      pos = nl + 1;
    }
    return false;
  });
  return line;
}

std::string KolmProcess::out() const {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string KolmProcess::err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

void KolmProcess::Signal(int sig) {
  // A reaped id may belong to another process by now, and kill with -1 would reach every process
  // the test may signal.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> KolmProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 stays 3, while death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What it wrote last may still sit in the pipes; a child it left behind may hold them open,
      // so the wait for the readers is bounded.
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(5), [&] { return closed_pipes_ == 2; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kolm::testing
