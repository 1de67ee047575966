// System notifications: sending through the window shell and the status record the settings
// page shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/window_shell.h"

namespace kolm::shell {

class Notifier {
 public:
  // Sets up notifications in the window shell; a failure makes them "unavailable" for the run.
  // The permission question runs on a background thread.
  void Init(platform::WindowContext* ctx);
  // Posts one notification; ctx may be null (no window yet).
  Status Send(platform::WindowContext* ctx, const std::string& title, const std::string& body);
  // {"permission", "lastError", "lastAt"}.
  OrderedJson StatusJson();
  // Goes up after every change of the status record, for the state snapshot's cache.
  uint64_t Version() const { return s_->version.load(std::memory_order_acquire); }
  // "kolm-<nanoseconds since 1970>-<counter>".
  std::string NextId();

 private:
  // Shared with the permission question's thread, which may outlive the notifier.
  struct State {
    std::mutex mu;
    std::optional<Error> init_err;
    std::optional<bool> authorized;
    std::string last_err;
    std::optional<std::chrono::system_clock::time_point> last_at;
    uint64_t seq = 0;
    std::atomic<uint64_t> version{0};  // bumped after each change, outside mu
    void Record(const std::optional<Error>& err);
    void SetAuthorized(bool yes);
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// RFC 3339 with the local offset, to the second ("2026-12-20T10:15:00+01:00").
std::string LocalRfc3339(std::chrono::system_clock::time_point t);

}  // namespace kolm::shell
