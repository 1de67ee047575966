// Connection tests of the saved profiles and their live records in the state owner.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "db/deadline.h"
#include "local/db/connector.h"
#include "local/db/db_state.h"
#include "local/hub/saved_hub.h"
#include "local/state/state_owner.h"

namespace kolm::local {

// The caller's deadline; Never for a caller that waits as long as it takes.
using Context = db::Deadline;
inline constexpr Context kNever = Context::max();

// What the databases module needs from other subsystems.
struct DatabaseDeps {
  // The application's hub API key for the instance address, created on the hub when needed.
  std::function<Result<std::string>(const std::string& endpoint)> hub_key;
  // The current instance address; empty when none is known.
  std::function<std::string()> current_endpoint;
  // Where the companion tool is; its error is shown as it is.
  std::function<Result<std::string>()> find_cli;
  // Starts a connector process of the tool.
  ConnectorStart start_connector;
};

// The text with every non-empty secret replaced by "••••".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);
// A server's version text as one line: trimmed, cut at the first line feed and trimmed again, at
// most 80 bytes.
std::string VersionLine(std::string_view text);
// The server's version line; empty when the query fails.
std::string SqlVersion(Context ctx, db::SqlHandle& handle);

class Databases {
 public:
  // The first one of a state owner makes its connectors end with the tools' children.
  Databases(StateOwner& dir, DatabaseDeps deps);
  // Waits for the waiters of connectors started here; the application never ends it, tests do
  // after their connectors have ended.
  ~Databases();
  // Returns once every waiter and watcher started here has finished: all their connectors have
  // ended. For tests, before the state owner's server goes.
  void WaitForBackground();
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  // Tests one profile and, on success, stores its live record.
  Result<std::string> Connect(Context ctx, const Profile& p);

  // Saves the profile (an empty password or API key keeps the saved one) and tests it. The
  // profile gets its id and name here when they are blank.
  Result<std::string> SaveAndConnect(Context ctx, Profile& p);
  // Closes a profile's live connection and forgets its failure; the profile stays saved.
  void Disconnect(const std::string& id);
  // Forgets the saved profile (its secrets leave the credential store with the write), then
  // stops its connector and closes its connection. Unknown ids fail; a failed write puts the
  // profile back and fails.
  Status Remove(const std::string& id);
  // Tests every saved profile again, one after another, and attaches the connectors with the key
  // hub_key gives for the current instance (the saved hub record's without one); profiles the
  // settings page has connected or disconnected since the start are left to it.
  void ReconnectSaved(Context ctx);
  // Starts the connector of a tested profile and records it once it has stayed up for 900 ms;
  // the error is the note for the profile.
  Status AttachMCP(const std::string& hub, const std::string& key, const Profile& p);
  // Takes the profile's connector out of its live record and kills it.
  void StopMCP(const std::string& id);

  StateOwner& state_owner() { return dir_; }
  const DatabaseDeps& deps() const { return deps_; }

 private:
  // Tests one profile; the live record it returns is not stored yet.
  Result<LiveConn> Probe(Context ctx, const Profile& p);
  Result<LiveConn> ProbeSQL(Context ctx, const Profile& p);
  Result<LiveConn> ProbeRedis(Context ctx, const Profile& p);
  Result<LiveConn> ProbeSupabase(Context ctx, const Profile& p);
  // Stores a new live record under the lock; the one it replaces is closed after the lock.
  void StoreLive(const std::string& id, LiveConn conn);
  StateOwner& dir_;
  const DatabaseDeps deps_;
  // The waiters and watchers of the connectors; the destructor waits for them.
  TaskGroup background_;
};

}  // namespace kolm::local
