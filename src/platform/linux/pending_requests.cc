/*
 * Blocks a caller until another thread answers its numbered request or the limit runs out. Call
 * registers a mailbox, sends the number and waits; Deliver finds the mailbox by that number and
 * fills it. The map lock and a mailbox lock are never held together, and shared ownership keeps a
 * mailbox alive for a Deliver that overlaps a time-out.
 */
#include "platform/linux/pending_requests.h"

namespace kolm::platform {

Result<std::string> PendingRequests::Call(std::chrono::milliseconds limit,
                                          const std::function<void(int32_t number)>& send,
                                          const std::string& timeout_message) {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(counter_mu_);
    n = ++counter_;
  }
  // The number crosses to the native side as a 32-bit integer.
  auto number = static_cast<int32_t>(static_cast<uint32_t>(n));
  auto box = std::make_shared<Mailbox>();
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    waiting_[number] = box;
  }
  // No lock is held here, so send may call Deliver itself; the wait then finds the value and
  // returns at once.
  send(number);
  std::optional<std::string> value;
  {
    std::unique_lock<std::mutex> lock(box->mu);
    box->cv.wait_for(lock, limit, [&] { return box->value.has_value(); });
    value = std::move(box->value);
  }
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    auto it = waiting_.find(number);
    // Numbers repeat after 2^32 calls, so only the caller's own mailbox is removed.
    if (it != waiting_.end() && it->second == box) waiting_.erase(it);
  }
  if (!value) return Error(timeout_message);
  return std::move(*value);
}

void PendingRequests::Deliver(int32_t number, std::string_view text) {
  std::shared_ptr<Mailbox> box;
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    auto it = waiting_.find(number);
    if (it == waiting_.end()) return;  // the caller has given up already
    box = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(box->mu);
    if (box->value) return;
    box->value = std::string(text);
  }
  box->cv.notify_all();
}

}  // namespace kolm::platform
