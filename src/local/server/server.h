// The loopback server: a random port on 127.0.0.1, a random token, the API routes behind the
// token check and the embedded pages under "/".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"
#include "local/server/api.h"
#include "local/server/http_front.h"
#include "local/server/snapshot_slots.h"
#include "local/server/startup_phases.h"
#include "local/state/state_owner.h"

namespace kolm::local {

class Server {
 public:
  using Handler = std::function<ApiResponse(const ApiRequest&)>;
  using OpenComposerHook = std::function<void()>;
  using PickHook = std::function<Result<std::string>(bool directories)>;
  using ClosePanelHook = std::function<void(const std::string& key)>;
  using EndpointHook = std::function<std::string()>;
  using LaunchHook = std::function<Status(bool enabled)>;
  using ShellStatusHook = std::function<Json()>;
  using TestNotifyHook = std::function<Status()>;
  using ClearWebMenusHook = std::function<void()>;
  using InstancesHook = std::function<Result<OrderedJson>(const std::string& action,
                                                          const std::string& url, bool enabled)>;
  // A number that changes whenever an input of the snapshot outside StateOwner::mu changes; read
  // before the input itself, without any lock, on every state request, so it must be cheap.
  using VersionHook = std::function<uint64_t()>;

  // Binds the listener, makes the token and creates the state owner. Does not serve yet.
  static Result<std::unique_ptr<Server>> Start(const EmbeddedTree* pages,
                                               StateOwner::ChangeHook on_change,
                                               std::shared_ptr<CredentialStore> secrets);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on a background thread and returns at once; authorised API requests run on a fixed
  // pool of workers, everything else is answered by the connection thread.
  void Serve();
  // Stops serving and waits for running requests. The application never stops its server;
  // tests and benchmarks do.
  void Stop();

  // The hub address the shell shows, trimmed and without trailing slashes; empty without one.
  std::string Endpoint() const;
  // The hub address exactly as the shell's hook gives it.
  std::string ShellEndpoint() const;

  // http://127.0.0.1:PORT/PAGE?section=...&token=...
  std::string URL(std::string_view page, std::string_view section) const;

  // What the shell lends the local services; any member may be empty.
  struct Hooks {
    OpenComposerHook open_composer;
    PickHook pick;
    ClosePanelHook close_panel;
    EndpointHook endpoint;
    StateOwner::CookieHook cookies;  // handed to the state owner
    LaunchHook set_launch;
    // Whether the login item is really there; without it the saved choice is shown.
    std::function<bool()> launch_present;
    StateOwner::NotifyHook notify;  // handed to the state owner
    ShellStatusHook shell_status;
    // Versions of the endpoint and shell_status results; a hook without one makes every state
    // answer build the snapshot anew.
    VersionHook endpoint_version;
    VersionHook shell_status_version;
    VersionHook launch_version;
    TestNotifyHook test_notify;
    ClearWebMenusHook clear_web_menus;
    InstancesHook instances;
  };
  // Installed once, before Serve.
  void SetHooks(Hooks hooks);
  const Hooks& hooks() const { return hooks_; }

  // Adds an API route behind the token check; before Serve.
  void AddRoute(std::string path, Handler handler);
  // A step of the start-up sequence; RunStartup runs the phases in their declared order (steps of
  // one phase in the order they were added). Before Serve.
  void AddStartupStep(StartupPhase phase, std::function<void()> step);
  // A step of the application's end, once its children are stopped; in the order added. Before
  // Serve.
  void AddEndStep(std::function<void()> step);

  Shortcut GetShortcut() { return owner_->GetShortcut(); }
  // First start turns start-at-login on; every start brings the login item in line.
  void ApplyLaunch();
  bool NotificationsEnabled();
  bool WebMenusEnabled();
  // The start-up sequence of the background work; once, on a background thread.
  void RunStartup();
  // The end steps; once, as the application ends.
  void RunEndSteps();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  StateOwner& state_owner() { return *owner_; }

  // Routes one request as the listener does (token check, method rules, static pages).
  ApiResponse Dispatch(const ApiRequest& req, std::string_view token_header, bool has_token);

  // What the snapshot takes from outside the state owner; read before its lock is taken so
  // that file reads never hold up other requests.
  struct OutsideState {
    std::string endpoint;  // as the shell gives it
    OrderedJson shell;
    std::optional<bool> launch_present;
    std::vector<OrderedJson> parts;  // the members of each outside part, in the order added
  };
  OutsideState ReadOutsideState();
  // A part of the snapshot: the members of its slot (snapshot_slots.h), written under the state
  // owner's lock (shared). Parts of one slot write in the order they were added. Before Serve.
  //
  // The encoded snapshot is cached. It is reused while StateOwner::mu has not been held
  // exclusively since (any change under mu is seen without further calls) and every version is
  // unchanged. A part that shows only StateOwner fields guarded by mu passes
  // Server::OnlyOwnerState; a part that shows anything else (a log capture, a child's status
  // behind its own mutex, a file) passes a VersionHook covering it, or calls
  // state_owner().mu.Touch() after each change; a part without a version is built anew for every
  // answer (correct, but no caching at all).
  using SnapshotPart =
      std::function<void(const StateOwner&, const OutsideState&, OrderedJson& snapshot)>;
  static uint64_t OnlyOwnerState() { return 0; }
  void AddSnapshotPart(SnapshotSlot slot, SnapshotPart part, VersionHook version = nullptr);
  // A part after all others.
  void AddSnapshotPart(SnapshotPart part, VersionHook version = nullptr) {
    AddSnapshotPart(SnapshotSlot::kLast, std::move(part), std::move(version));
  }
  // A part that shows nothing of the state owner (files, other programs): its members are read
  // before the lock is taken, from the shell's endpoint, and reused while its version stands.
  using OutsidePart = std::function<void(const std::string& endpoint, OrderedJson& members)>;
  void AddOutsidePart(SnapshotSlot slot, OutsidePart part, VersionHook version);
  // Runs before every /api/state answer (one with `wanted`: while it holds), outside the lock
  // (the print queues' waiting jobs).
  // State requests that arrive while a run is in flight share that run. Store what was read
  // under mu only when it differs: every exclusive hold counts as a change. Before Serve.
  void AddStateRefresh(std::function<void()> refresh);
  // One that is needed only while wanted holds; wanted is asked under the lock (shared) each
  // time the snapshot is built, so the cached answer can go out without a worker while it
  // does not hold. It must depend only on fields under the lock.
  void AddStateRefresh(std::function<bool(const StateOwner&)> wanted,
                       std::function<void()> refresh);
  // The whole state snapshot; the caller holds state_owner().mu (shared is enough).
  OrderedJson SnapshotLocked(const OutsideState& outside);
  // The whole state snapshot, built now; takes the lock shared.
  OrderedJson Snapshot();
  // The current snapshot, from the cache when nothing changed since it was built.
  ApiResponse SnapshotResponse();
  // The whole GET /api/state answer as the front sends it, when the cached one is current and
  // no state refresh is wanted; null otherwise. Takes no lock: for the I/O threads.
  std::shared_ptr<const std::string> ReadyStateAnswer();

 private:
  Server() = default;
  void RegisterRoutes();
  ApiResponse ServeStatic(const ApiRequest& req) const;

  ApiResponse HandleState(const ApiRequest& req);
  ApiResponse HandleShortcut(const ApiRequest& req);
  ApiResponse HandlePick(const ApiRequest& req);
  ApiResponse HandleLaunch(const ApiRequest& req);
  Status CommitSharedFlag(bool SavedFile::*flag, bool value, bool SavedFile::*chosen);
  ApiResponse HandleNotify(const ApiRequest& req);
  ApiResponse HandleNotifyTest(const ApiRequest& req);
  ApiResponse HandleWebMenus(const ApiRequest& req);
  ApiResponse HandleClose(const ApiRequest& req);
  ApiResponse HandleInstances(const ApiRequest& req);

  std::unique_ptr<StateOwner> owner_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<HttpFront> front_;
  const EmbeddedTree* pages_ = nullptr;
  std::map<std::string, Handler, std::less<>> routes_;

  Hooks hooks_;
  std::multimap<StartupPhase, std::function<void()>> startup_steps_;
  std::vector<std::function<void()>> end_steps_;
  struct VersionedPart {
    SnapshotSlot slot;
    SnapshotPart build;  // empty for an outside part
    int outside = -1;    // an outside part's index in OutsideState::parts
    VersionHook version;
  };
  std::vector<VersionedPart> snapshot_parts_;  // in slot order
  std::vector<std::pair<OutsidePart, VersionHook>> outside_parts_;
  void InsertSnapshotPart(VersionedPart part);
  void AddCoreSnapshotParts();
  struct StateRefresh {
    std::function<bool(const StateOwner&)> wanted;  // empty: always
    std::function<void()> run;
  };
  std::vector<StateRefresh> state_refreshes_;
  struct SnapshotKey;    // snapshot.cc
  struct SnapshotCache;  // snapshot.cc
  struct PartText;       // snapshot.cc
  struct SnapshotEntry;  // snapshot.cc
  void AssembleLocked(SnapshotEntry& e, const SnapshotEntry* old);
  std::shared_ptr<SnapshotCache> cache_;
  void InitSnapshotCache();
  void StartSnapshotCache();
  SnapshotKey CurrentSnapshotKey();
  void CurrentSnapshotKey(SnapshotKey& key);  // into key, reusing its room
  bool RefreshWantedLocked() const;
  void RunStateRefreshes();
  // Error of the last login-item change; guarded by state_owner().mu.
  std::string launch_note_;
};

}  // namespace kolm::local
