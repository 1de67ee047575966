// Secrets in a file of the user's own, for machines without a Secret Service (a server, a user
// service without a desktop session), as command-line tools keep their tokens there.
#pragma once

#include <mutex>
#include <string>

#include "local/state/credential_store.h"

namespace kolm::platform {

// One JSON object {"kind": {"id": "secret"}} in path, mode 0600, in a folder of mode 0700. Every
// call reads the file anew and every change replaces it whole under a lock on the folder, so a
// window and an agent of the same user see each other's secrets. A file that cannot be read as
// such an object is an error for lookups and is moved aside (path.unreadable-TIME) by the next
// store.
class FileCredentialStore : public local::CredentialStore {
 public:
  explicit FileCredentialStore(std::string path);

  Status Store(const std::string& kind, const std::string& id, const std::string& secret) override;
  Result<std::optional<std::string>> Lookup(const std::string& kind,
                                            const std::string& id) override;
  Status Clear(const std::string& kind, const std::string& id) override;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;  // the threads of this process; the folder's lock keeps other processes out
};

// secrets.json in the application's state folder ($XDG_STATE_HOME/Kolm).
Result<std::string> SecretFilePath();

}  // namespace kolm::platform
