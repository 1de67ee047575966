// Turns an answer that arrives later on another thread (the web view's cookie store answers on
// the UI thread) into a blocking call with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::platform {

class PendingRequests {
 public:
  // Issues request number n with send(n), then waits until Deliver(n, ...) or the limit. The
  // entry lives from before send until the call returns.
  Result<std::string> Call(std::chrono::milliseconds limit,
                           const std::function<void(int32_t number)>& send,
                           const std::string& timeout_message);
  // Hands the answer to the waiting call; dropped when none waits (any more). Never blocks.
  void Deliver(int32_t number, std::string_view text);

 private:
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> value;  // one slot; a second value is dropped
  };

  std::mutex counter_mu_;
  uint64_t counter_ = 0;
  std::mutex map_mu_;
  std::map<int32_t, std::shared_ptr<Mailbox>> waiting_;
};

}  // namespace kolm::platform
