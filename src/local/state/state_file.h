// connections.json on disk: read once, written whole, secrets kept in the credential store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "local/state/credential_store.h"
#include "local/state/saved_file.h"

namespace kolm::local {

Result<std::string> ConfigFile();

class StateFile {
 public:
  explicit StateFile(std::shared_ptr<CredentialStore> secrets);

  // Removes temporary files that killed writes left, then reads and decodes the file and fills
  // missing secrets from the store. Never fails: a missing, unreadable or undecodable file gives
  // the empty state. An unreadable file is remembered so the first Save keeps it aside instead
  // of overwriting it.
  SavedFile Load();

  // Writes the whole state: secrets to the store, the rest atomically to the file. Callers
  // serialise their calls (the state owner's lock).
  Status Save(const SavedFile& file);

  // Where an unreadable file was moved, empty when none was.
  const std::string& kept_aside() const { return kept_aside_; }

 private:
  using ItemKey = std::pair<std::string, std::string>;  // kind, record id

  std::shared_ptr<CredentialStore> secrets_;
  // What the store is known to hold, so writes only talk to it about changed items.
  std::map<ItemKey, std::string> stored_;
  bool keep_aside_ = false;
  std::string kept_aside_;
};

}  // namespace kolm::local
