// Where secrets live instead of the state file: one item per record and member.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kolm::local {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Replaces the item (kind, id) with the secret.
  virtual Status Store(const std::string& kind, const std::string& id,
                       const std::string& secret) = 0;
  // The item's secret; nullopt when there is no such item.
  virtual Result<std::optional<std::string>> Lookup(const std::string& kind,
                                                    const std::string& id) = 0;
  // Removes the item; a missing item is no error.
  virtual Status Clear(const std::string& kind, const std::string& id) = 0;
  // Where new secrets go, in words for the user ("im Schlüsselbund", "in der Datei ..."); empty
  // when they last only for the run.
  virtual std::string Where() { return ""; }
};

// Keeps secrets for the life of the process only.
class MemoryCredentialStore : public CredentialStore {
 public:
  Status Store(const std::string& kind, const std::string& id, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_[{kind, id}] = secret;
    return Status::Ok();
  }
  Result<std::optional<std::string>> Lookup(const std::string& kind,
                                            const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find({kind, id});
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status Clear(const std::string& kind, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.erase({kind, id});
    return Status::Ok();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace kolm::local
