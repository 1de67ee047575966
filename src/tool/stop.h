// The process-wide stop request: set by SIGTERM or SIGINT, watched by every loop of the tool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace kolm::tool {

class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Sets the flag, wakes every waiter and runs the hooks once.
  void Request();
  bool requested() const { return requested_.load(); }
  // Sleeps up to d; true when a stop was requested.
  bool WaitFor(std::chrono::milliseconds d);
  // Readable once a stop was requested, for poll loops.
  int fd() const { return pipe_[0]; }
  // Runs hook at the stop request (at once when it is already requested).
  void OnStop(std::function<void()> hook);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> hooks_;
  int pipe_[2] = {-1, -1};
};

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts later) and turns
// them into stop.Request() on a thread of their own. Call first thing in main.
void StopOnSignals(StopToken& stop);

}  // namespace kolm::tool
