// One call at a time on a connector's one connection, with a deadline for waiting one's turn.
// (A condition variable rather than std::timed_mutex, whose timed lock ThreadSanitizer does not
// follow.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kolm::connectors {

class Turns {
 public:
  class Turn {
   public:
    Turn(Turns& t, std::chrono::steady_clock::time_point deadline) : t_(t) {
      std::unique_lock<std::mutex> lock(t_.mu_);
      held_ = t_.cv_.wait_until(lock, deadline, [&] { return !t_.busy_; });
      if (held_) t_.busy_ = true;
    }
    ~Turn() {
      if (!held_) return;
      {
        std::lock_guard<std::mutex> lock(t_.mu_);
        t_.busy_ = false;
      }
      t_.cv_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // False when the deadline passed while another call held the connection.
    bool held() const { return held_; }

   private:
    Turns& t_;
    bool held_ = false;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

}  // namespace kolm::connectors
