// Children of the companion tool: started through SpawnChild, standard input from /dev/null, both
// output streams through one pipe into a bounded log, ended by signal (and by the application's
// end), reaped by their own pump.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"

namespace kolm::local {

constexpr size_t kLogLimit = 24576;

// Keeps the last limit bytes written to it, in the order written.
class LogWriter {
 public:
  explicit LogWriter(size_t limit = kLogLimit) : limit_(limit) {}
  // Always takes the whole input, so output never blocks or fails the child.
  size_t Write(std::string_view bytes);
  std::string String() const;
  // Bytes ever written, kept or not.
  uint64_t written() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  const size_t limit_;
  uint64_t written_ = 0;
};

// How a child ended: its description ("exit status 1", "signal: killed") and whether the end
// counts as a clean stop.
struct ProcEnd {
  bool clean = false;
  std::string description;
  // The owner's error text: empty for a clean end.
  std::string ErrorText() const { return clean ? std::string() : description; }
};

// The description of a wait status as the settings page shows it.
ProcEnd ClassifyEnd(int wait_status);

// A started child. Its pump thread copies the output into out() and reaps it; signals go through
// a pidfd, so they never reach another process that got the same id later.
class CommandProc {
 public:
  ~CommandProc();
  CommandProc(const CommandProc&) = delete;
  CommandProc& operator=(const CommandProc&) = delete;

  pid_t pid() const { return pid_; }
  LogWriter& out() { return out_; }
  const LogWriter& out() const { return out_; }
  // False once the child has been reaped.
  bool Running() const;
  // Sends the signal unless the child has been reaped.
  void Signal(int sig);
  // Blocks until the child has ended and its output has been copied.
  ProcEnd Wait();
  // As Wait, but gives up after the time-out.
  std::optional<ProcEnd> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend struct Spawner;
  CommandProc() = default;
  void Pump(int pipe_fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  LogWriter out_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::optional<ProcEnd> end_;
};

struct SpawnOptions {
  // Either stream may go to /dev/null instead of the log: a shell whose stdout is the answer
  // drops stderr; a database connector keeps only stderr.
  bool discard_stdout = false;
  bool discard_stderr = false;
  // When not empty: what the child reads from descriptor 3 (kChildFd3), a pipe already closed
  // behind it. Secrets go this way, never on the command line.
  std::string secrets;
};

// Starts path with args after it and exactly env as its environment, in the application's
// working folder. No descriptor of the application but the output pipe (and the secrets' pipe)
// reaches the child, the child starts with default signal handling and an empty signal mask, and
// it gets the terminate signal when the application ends, however it ends.
Result<std::shared_ptr<CommandProc>> StartCommand(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env,
                                                  SpawnOptions options = {});

// The application's environment without AI_HUB_URL and AI_HUB_API_KEY, then those two set to
// the trimmed hub address and the key.
std::vector<std::string> HubEnv(const std::string& hub_url, const std::string& api_key);

// The application's environment, in its order.
std::vector<std::string> OwnEnvironment();

// Grows with every byte a child writes and every change of a child's slot, so that a cached
// snapshot knows when the tools' part is stale.
uint64_t ToolsVersion();
void BumpToolsVersion();

}  // namespace kolm::local
