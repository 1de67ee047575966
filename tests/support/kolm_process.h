// A kolm child for black-box tests: its arguments and environment, both outputs captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kolm::testing {

class KolmProcess {
 public:
  // env: entries added to (or replacing those of) the test's own environment; an entry "NAME="
  // with nothing after it removes NAME. fd3: a descriptor the child gets as 3 (the test keeps
  // its own).
  KolmProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, int fd3 = -1);
  ~KolmProcess();  // kills it if it still runs

  pid_t pid() const { return pid_; }
  // Waits until the captured output (stdout or stderr) holds the text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool stderr_too = true);
  // The first stdout line that starts with prefix.
  std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  void Signal(int sig);
  // The exit status, or 128 + signal; nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void Reader(int fd, std::string* into);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int closed_pipes_ = 0;  // of the two output pipes
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

}  // namespace kolm::testing
