// Watches every descendant of a process from the moment it shows up: reads its command line
// again and again on a thread of its own, as any local user could, and keeps every process it
// ever saw, so that what outlives the watched process can be found after it has gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kolm::testing {

class ChildWatch {
 public:
  struct Seen {
    pid_t pid = 0;
    unsigned long long start = 0;    // start time in clock ticks, against reused ids
    std::set<std::string> cmdlines;  // arguments joined by spaces
    long reads = 0;
  };

  ChildWatch(pid_t root, std::vector<std::string> secrets);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Ends the watching; what was seen stays.
  void Stop();
  std::vector<Seen> seen() const;
  // Command lines that held a secret, the secret masked.
  std::vector<std::string> leaks() const;
  // Sockets that a descendant held while the watched process held them too ("pid socket:[N]"):
  // descriptors handed down by mistake.
  std::vector<std::string> shared_sockets() const;
  // Rounds over the process tree so far.
  long rounds() const { return rounds_.load(); }
  // Processes ever seen that still live (zombies count as gone).
  std::vector<pid_t> Alive() const;
  // The ids below root now.
  static std::vector<pid_t> Descendants(pid_t root);

 private:
  void Loop();

  const pid_t root_;
  const std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  mutable std::mutex mu_;
  std::map<pid_t, Seen> seen_;
  std::vector<std::string> leaks_;
  std::vector<std::string> shared_;
  std::thread thread_;
};

}  // namespace kolm::testing
