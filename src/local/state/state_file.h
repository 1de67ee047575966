// connections.json on disk: read once, written whole, secrets kept in the credential store.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  // the empty state. An unreadable file is moved aside at once (or, where that fails, before the
  // first write replaces it) and named with its reason on standard error and in problem().
  SavedFile Load();

  // A write on its way: Await tells whether the file on disk holds it.
  struct Ticket {
    struct Batch;
    std::shared_ptr<Batch> batch;  // empty when it failed before any disk work
    Status early;
    std::shared_ptr<const SavedImage> image;  // the file it carries, as queued
  };

  // Secrets to the store, and the whole file queued for the next write. Callers serialise their
  // calls in the order of their changes (the state owner's lock, held exclusively); each queued
  // file replaces the one queued before, as it holds all of its changes. A refused secret or an
  // unusable place fails at once and queues nothing.
  [[nodiscard]] Ticket Queue(const SavedFile& file);
  // Without the caller's lock: returns once a write that carries the ticket's file is done, and
  // its result. When no write is under way, this call writes everything queued so far; writers
  // that queue meanwhile share the next one, so one write and fsync serves them all.
  Status Await(Ticket ticket);
  // Queue and Await in one.
  Status Save(const SavedFile& file);

  // Where an unreadable file was moved, empty when none was.
  const std::string& kept_aside() const { return kept_aside_; }

  // What Load found wrong, for the settings page: a file that could not be read (and where it
  // was kept), or a settings folder or file that is not the user's own, which is then neither
  // read nor written for the whole run. Set by Load only.
  struct Problem {
    std::string file;        // "connections.json"
    std::string message;     // the whole German notice
    std::string kept_aside;  // empty when the file was not moved
    bool refused = false;
  };
  const std::optional<Problem>& problem() const { return problem_; }

 private:
  using ItemKey = std::pair<std::string, std::string>;  // kind, record id

  std::shared_ptr<CredentialStore> secrets_;
  // What the store is known to hold, so writes only talk to it about changed items.
  std::map<ItemKey, std::string> stored_;
  SavedFileText text_;                            // the sections as last queued
  std::vector<std::set<ItemKey>> section_items_;  // each section's secrets as last queued
  bool swept_ = false;                            // the store was cleared of items no section names
  bool keep_aside_ = false;
  std::string kept_aside_;
  std::optional<Problem> problem_;
  std::optional<Error> refused_;

  // Guards the queued batch and the writing flag; held for no disk work.
  std::mutex write_mu_;
  std::condition_variable written_;
  std::shared_ptr<Ticket::Batch> open_;  // what the next write takes
  bool writing_ = false;
};

}  // namespace kolm::local
