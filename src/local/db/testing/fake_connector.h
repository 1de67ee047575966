// A connector stand-in whose end the test decides, and a starter that records what it was given.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "local/db/connector.h"

namespace kolm::local::testing {

// Kill, End and Wait may run on different threads; the mutex guards the end text and the kill
// count, and the condition variable wakes the waiters.
class FakeConnector : public Connector {
 public:
  explicit FakeConnector(std::string err = "") : stderr_(std::move(err)) {}
  void Kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++kills_;
    // A kill after the end still counts but keeps the earlier end text.
    if (!end_) end_ = "signal: killed";
    cv_.notify_all();
  }
  std::string Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate makes Wait return at once if the end came first; end_ is never cleared, so
    // later calls get an answer too.
    cv_.wait(lock, [this] { return end_.has_value(); });
    return *end_;
  }
  std::string Stderr() override {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }
  // Ends the process with that end text ("" for exit status 0).
  void End(std::string end) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces an end that is already set, unlike Kill.
    end_ = std::move(end);
    cv_.notify_all();
  }
  int kills() {
    std::lock_guard<std::mutex> lock(mu_);
    return kills_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> end_;
  std::string stderr_;
  int kills_ = 0;
};

struct StartRecord {
  std::string path;
  std::vector<std::string> args;
  std::map<std::string, std::string> secrets;
};

// Hands out the prepared connectors in order and records each start.
class FakeStarter {
 public:
  void Prepare(std::shared_ptr<FakeConnector> c) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(c));
  }
  // The returned function holds a plain pointer to this starter, which must outlive it.
  ConnectorStart Start() {
    return [this](const std::string& path, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& secrets)
               -> Result<std::shared_ptr<Connector>> {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the queue is looked at, so a start that fails shows up in starts() as
      // well.
      starts_.push_back({path, args, secrets});
      // With nothing prepared, the start fails as if the tool were absent.
      if (queue_.empty()) return Error("no such file");
      auto c = queue_.front();
      queue_.erase(queue_.begin());
      return std::shared_ptr<Connector>(c);
    };
  }
  std::vector<StartRecord> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConnector>> queue_;
  std::vector<StartRecord> starts_;
};

}  // namespace kolm::local::testing
