/*
 * Runs a print-system command with limits on time, output and the number of children, and turns
 * failures into text for the user. RunPrintCommand finds the program, starts it with both output
 * streams on one pipe, and waits for output and exit under a single deadline. Its result feeds
 * CommandErrorText, which puts the cause found by PrintSystemCause before the command's own words.
 * PrintSystemCause matches English messages and the "exec:" text built here, so these wordings
 * have to stay in step.
 */
#include "local/print/print_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <semaphore>

#include "base/spawn.h"
#include "base/text.h"

extern char** environ;

namespace kolm::local {
namespace {

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    switch (sig) {
      case SIGKILL:
        return "signal: killed";
      case SIGTERM:
        return "signal: terminated";
      case SIGINT:
        return "signal: interrupt";
      default: {
        std::string d = strsignal(sig);
        // strsignal capitalises its text, so "Hangup" becomes "signal: hangup" like the fixed
        // cases above. The cast is needed because tolower is undefined for negative char values.
        if (!d.empty()) d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
        return "signal: " + d;
      }
    }
  }
  return "exit status " + std::to_string(status);
}

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

CommandOutput& Finish(CommandOutput& out, int status) {
  // A command that ran out of time counts as failed even if it managed to exit with 0 before the
  // kill.
  out.ok = !out.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.exit_text = ExitText(status);
  return out;
}

// The administration tools live in /usr/sbin, which a user's PATH often leaves out; PATH is
// asked first, so a stand-in there still wins.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    // An empty part of PATH means the current directory, by the usual PATH rule.
    std::string dir = colon == start ? "." : dirs.substr(start, colon - start);
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  // Nothing was found, so the bare name goes on to SpawnChild.
  return name;
}

bool IsDeprecationWarning(std::string_view line) {
  return line.find("Printer drivers are deprecated") != std::string_view::npos ||
         line.find("Druckertreiber sind veraltet") != std::string_view::npos;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string PrintSystemCause(const CommandOutput& out) {
  std::string_view text = out.output;
  if (Has(text, "Unable to connect to server") || Has(text, "Scheduler is not running") ||
      Has(text, "Connection refused"))
    return "CUPS läuft nicht (sudo systemctl start cups)";
  if (Has(text, "Forbidden") || Has(text, "Unauthorized") || Has(text, "not authorized"))
    return "keine Berechtigung für die Druckerverwaltung (sudo usermod -aG lpadmin $USER, danach "
           "neu anmelden)";
  // Matches the text RunPrintCommand sets when a start fails. The open quote lets "lp" cover
  // lpstat and lpadmin too; output must be empty, since a program that wrote something did start.
  if (text.empty() &&
      (StartsWith(out.exit_text, "exec: \"lp") || StartsWith(out.exit_text, "exec: \"cancel")))
    return "die CUPS-Befehle fehlen (sudo apt install cups-client)";
  return "";
}

CommandOutput RunPrintCommand(const std::vector<std::string>& args, CommandLimits limits) {
  using Clock = std::chrono::steady_clock;
  CommandOutput out;
  if (args.empty()) {
    out.exit_text = "kein Befehl";
    return out;
  }
  // Shared by all callers in the process; a caller waits here while kMaxPrintChildren commands are
  // running.
  static std::counting_semaphore<kMaxPrintChildren> slots(kMaxPrintChildren);
  if (!limits.jump_queue) slots.acquire();
  // Gives the slot back on every return path. A caller that jumped the queue took none and must
  // not release one, or the limit would grow.
  struct Release {
    bool held;
    ~Release() {
      if (held) slots.release();
    }
  } release{!limits.jump_queue};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.exit_text = std::strerror(errno);
    return out;
  }
  Fd read_end{fds[0]}, write_end{fds[1]};

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // An inherited LC_ALL is dropped before C is added, so the child sees one value and answers in
    // the language PrintSystemCause looks for.
    if (StartsWith(*e, "LC_ALL=")) continue;
    env_store.emplace_back(*e);
  }
  env_store.emplace_back("LC_ALL=C");
  ChildLaunch launch{.program = FindProgram(args[0]), .argv = args, .env = std::move(env_store)};
  launch.stdout_fd = launch.stderr_fd = write_end.fd;
  auto started = SpawnChild(launch);
  if (!started.ok()) {
    out.exit_text = "exec: \"" + args[0] + "\": " + started.error().message();
    return out;
  }
  pid_t pid = *started;
  ::close(write_end.fd);
  // While the parent holds the write end, reading never reaches end of file. Setting -1 keeps the
  // destructor from closing a number that may have been reused by then.
  write_end.fd = -1;
  // The child's end is watched beside its output: one that closes its output and runs on is
  // still killed at the limit.
  Fd exited{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  auto deadline = Clock::now() + limits.time;
  bool open = true;
  int status = 0;
  char buf[8192];
  for (;;) {
    // Rounded up, so that 0.4 ms left counts as 1 and not as an expired limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      out.timed_out = true;
      break;
    }
    // poll ignores negative descriptors, which covers both a closed output and a missing process
    // descriptor.
    pollfd p[2] = {{open ? read_end.fd : -1, POLLIN, 0}, {exited.fd, POLLIN, 0}};
    if (!open && exited.fd < 0) {
      // No process descriptor: look for the end now and then.
      if (::waitpid(pid, &status, WNOHANG) == pid) return Finish(out, status);
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
      continue;
    }
    int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Output is handled before the exit, so a child that writes and ends at once loses nothing.
    if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n > 0) {
        // With a limit of 100 and 90 bytes held, a read of 30 adds 10 and sets cut. Reading goes
        // on past the limit, because a full pipe would block the child.
        size_t room = limits.output > out.output.size() ? limits.output - out.output.size() : 0;
        out.output.append(buf, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room) out.cut = true;
      } else if (n == 0 || errno != EINTR) {
        open = false;
      }
      continue;
    }
    // Ended, and what it wrote is read.
    if (p[1].revents & POLLIN) break;
  }
  // Reaps the child on the paths that leave the loop, killed or not, so that no zombie stays; a
  // signal just restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Finish(out, status);
}

std::string CommandErrorText(const CommandOutput& out) {
  std::string kept;
  size_t pos = 0;
  std::string_view all = out.output;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    if (!IsDeprecationWarning(line)) {
      kept.append(line);
      kept += '\n';
    }
    pos = end + 1;
  }
  std::string text = Trim(kept);
  // With no output left after filtering, the exit text stands in, so a failure is never reported
  // as an empty message.
  if (text.empty()) text = out.exit_text;
  std::string cause = PrintSystemCause(out);
  return cause.empty() ? text : cause + ": " + text;
}

}  // namespace kolm::local
