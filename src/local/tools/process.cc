/*
 * Starts child processes, gathers their output in a bounded log and reports how they ended.
 * StartCommand goes through Spawner, which makes the pipe, lets one lasting thread spawn the child
 * and starts a detached pump thread. The pump reads until the output ends or the drain time is
 * over, reaps the child, then stores end_ under mu_ and wakes the waiters; Running, Signal, Wait
 * and WaitFor go by end_. Log writes also raise a process-wide version, by which a reader can tell
 * that output has arrived.
 */
#include "local/tools/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <thread>

#include "base/spawn.h"
#include "base/text.h"

extern char** environ;

namespace kolm::local {
namespace {

std::atomic<uint64_t> g_tools_version{0};

// After the child has gone, a grandchild may still hold the pipe open; its output is read for
// this long at most, then the end is reported anyway.
constexpr int kDrainAfterExitMs = 2000;

// Owns one descriptor, with -1 for none. Copying is ruled out because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the calls go straight to the kernel.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  // Lower case matters beyond looks: ClassifyEnd searches for "terminated" and "interrupt" in this
  // form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

size_t LogWriter::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ += bytes.size();
    // This branch also keeps limit_ - bytes.size() below from wrapping around. With a limit of 10,
    // 8 bytes held and 5 arriving, 5 old bytes are kept, 3 erased and the log is full at 10.
    if (bytes.size() >= limit_) {
      buf_.assign(bytes.substr(bytes.size() - limit_));
    } else {
      size_t keep = std::min(buf_.size(), limit_ - bytes.size());
      if (keep < buf_.size()) buf_.erase(0, buf_.size() - keep);
      buf_.append(bytes);
    }
  }
  // Raised after the bytes are in, so a reader that sees the new version also finds them.
  BumpToolsVersion();
  return bytes.size();
}

std::string LogWriter::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

uint64_t LogWriter::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

// Reads a waitpid status. Exit code 0, SIGTERM and SIGINT count as clean; exit code 3 gives "exit
// status 3" and SIGKILL "signal: killed", neither of them clean.
ProcEnd ClassifyEnd(int status) {
  ProcEnd end;
  if (WIFEXITED(status)) {
    end.description = "exit status " + std::to_string(WEXITSTATUS(status));
    end.clean = WEXITSTATUS(status) == 0;
  } else if (WIFSIGNALED(status)) {
    end.description = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) end.description += " (core dumped)";
    end.clean = end.description.find("signal: terminated") != std::string::npos ||
                end.description.find("interrupt") != std::string::npos;
  } else {
    end.description = "unbekanntes Ende " + std::to_string(status);
  }
  return end;
}

namespace {

// A child's death signal comes when the thread that started it ends; children outlive the
// request that starts them, so they all start from this thread, which lives as long as the
// application.
class StartThread {
 public:
  static Result<pid_t> Spawn(const ChildLaunch& launch) {
    // Never deleted, as the detached thread uses its members until the process ends.
    static StartThread* t = new StartThread();
    std::packaged_task<Result<pid_t>()> task([&launch] { return SpawnChild(launch); });
    auto done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->queue_.push_back(std::move(task));
    }
    t->cv_.notify_one();
    // Waiting here keeps launch, which the task holds by reference, alive until the spawn is done.
    return done.get();
  }

 private:
  StartThread() {
    std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

}  // namespace

// Builds the child; a friend of CommandProc.
struct Spawner {
  static Result<std::shared_ptr<CommandProc>> Start(const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    SpawnOptions options) {
    int fds[2];
    // Close-on-exec from the start: another child spawned meanwhile could otherwise inherit the
    // write end and hold back the end of output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno);
    Fd read_end(fds[0]), write_end(fds[1]);
    int secrets_fd = -1;
    if (!options.secrets.empty()) {
      auto filled = PipeHolding(options.secrets);
      if (!filled.ok()) return filled.error();
      secrets_fd = *filled;
    }
    Fd secrets(secrets_fd);

    ChildLaunch launch;
    launch.program = path;
    launch.argv.push_back(path);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    launch.stdout_fd = options.discard_stdout ? -1 : write_end.get();
    launch.stderr_fd = options.discard_stderr ? -1 : write_end.get();
    launch.fd3 = secrets.get();
    auto started = StartThread::Spawn(launch);
    if (!started.ok()) return started.error();
    pid_t pid = *started;
    // Any copy the child needs is its own by now. Were this one left open, the pump would never
    // see the end of output.
    write_end.Reset();
    secrets.Reset();

    std::shared_ptr<CommandProc> proc(new CommandProc());
    proc->pid_ = pid;
    // The child is not reaped yet, so its pid cannot have been reused even if it has already
    // exited.
    proc->pidfd_ = PidfdOpen(pid);
    if (proc->pidfd_ < 0) {
      int err = errno;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return ErrnoError(err);
    }
    int pipe_fd = read_end.Release();
    // The thread's own reference keeps the object alive until the child is reaped, even when the
    // caller drops its pointer at once.
    std::thread([proc, pipe_fd] { proc->Pump(pipe_fd); }).detach();
    return proc;
  }
};

Result<std::shared_ptr<CommandProc>> StartCommand(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env,
                                                  SpawnOptions options) {
  return Spawner::Start(path, args, env, options);
}

CommandProc::~CommandProc() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void CommandProc::Pump(int pipe_fd) {
  Fd pipe(pipe_fd);
  // A larger pipe and reads until it is empty mean fewer wake-ups while a child floods.
  ::fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(pipe.get(), F_SETFL, O_NONBLOCK);
  std::string chunk(256 * 1024, '\0');
  bool exited = false;
  auto drain_until = std::chrono::steady_clock::time_point::max();
  for (;;) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          drain_until - std::chrono::steady_clock::now());
      // The limit is a fixed point in time, so output does not restart it: 500 ms after the exit,
      // 1500 ms are left.
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    // The pidfd stays readable once the child has exited, so it is left out then; poll would
    // return at once in every round.
    int n = ::poll(fds, exited ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      ssize_t got;
      while ((got = ::read(pipe.get(), chunk.data(), chunk.size())) > 0)
        out_.Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
      // An emptied pipe with a writer still open gives EAGAIN; 0 means that the last writer has
      // closed.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of output
    }
    if (!exited && fds[1].revents) {
      exited = true;
      drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainAfterExitMs);
    }
  }
  // Closed before the wait: a child still writing gets SIGPIPE or an error instead of blocking on
  // a full pipe and never ending.
  pipe.Reset();

  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // A failed waitpid is stored as an end too, or the waiters would hang for ever.
  ProcEnd end = got == pid_ ? ClassifyEnd(status) : ProcEnd{false, ErrnoError(errno).message()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = std::move(end);
  }
  ended_cv_.notify_all();
}

bool CommandProc::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !end_.has_value();
}

void CommandProc::Signal(int sig) {
  // Under mu_ the pump cannot reap meanwhile; the pidfd names this very process in any case.
  std::lock_guard<std::mutex> lock(mu_);
  if (end_ || pidfd_ < 0) return;
  PidfdSendSignal(pidfd_, sig);
}

ProcEnd CommandProc::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  ended_cv_.wait(lock, [this] { return end_.has_value(); });
  return *end_;
}

// nullopt means that no end is recorded yet; the child is left alone, and stopping it is up to the
// caller.
std::optional<ProcEnd> CommandProc::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ended_cv_.wait_for(lock, timeout, [this] { return end_.has_value(); })) return std::nullopt;
  return *end_;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> HubEnv(const std::string& hub_url, const std::string& api_key) {
  std::vector<std::string> env;
  for (auto& e : OwnEnvironment()) {
    // Inherited values are dropped, so the child sees each name once, with the value given here.
    if (StartsWith(e, "AI_HUB_URL=") || StartsWith(e, "AI_HUB_API_KEY=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back("AI_HUB_URL=" + Trim(hub_url));
  env.push_back("AI_HUB_API_KEY=" + api_key);
  return env;
}

uint64_t ToolsVersion() {
  return g_tools_version.load(std::memory_order_acquire);
}

void BumpToolsVersion() {
  g_tools_version.fetch_add(1, std::memory_order_release);
}

}  // namespace kolm::local
