// The state owner: everything the local services know at run time, behind one mutex.
//
// Lock discipline: every field below (the hooks aside) is touched only with mu held; readers
// copy what they need before releasing it. Changes take mu exclusively (std::lock_guard lock(mu)),
// pure reads may take it shared (std::shared_lock); see state_mutex.h. mu is never held across
// network calls, connection tests, process waits or sleeps. Hooks are called after mu is released.
// Methods whose names end in Locked expect the caller to hold mu; all others take it themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "local/state/composer_state.h"
#include "local/state/credential_store.h"
#include "local/state/db_state.h"
#include "local/state/folders_state.h"
#include "local/state/hub_state.h"
#include "local/state/print_state.h"
#include "local/state/saved_file.h"
#include "local/state/state_file.h"
#include "local/state/state_mutex.h"
#include "local/state/tools_state.h"

namespace kolm::local {

class StateOwner {
 public:
  using ChangeHook = std::function<void()>;
  using NotifyHook = std::function<void(const std::string& title, const std::string& body)>;
  using CookieHook = std::function<std::string(const std::string& host)>;

  // Loads the state file and repairs it in memory; writes nothing, starts nothing.
  StateOwner(ChangeHook on_change, std::shared_ptr<CredentialStore> secrets);

  Shortcut GetShortcut();
  // Needs a key and one of Command, Control or Option; Shift alone is not enough.
  Status SetShortcut(const Shortcut& s);
  void SetNotifyHook(NotifyHook hook);
  // Posts a notification when notifications are on.
  void Announce(const std::string& title, const std::string& body);
  // Attaches a note to a profile's status.
  void Annotate(const std::string& profile_id, const std::string& text);
  void AnnotateLocked(const std::string& profile_id, const std::string& text);

  // Installed before serving starts and only read afterwards.
  void set_cookies(CookieHook hook) { cookies_ = std::move(hook); }
  const CookieHook& cookies() const { return cookies_; }

  Status PersistLocked();

  StateMutex mu;
  SavedFile file;
  DbState db;
  PrintState print;
  FoldersState folders;
  HubState hub;
  ComposerState composer;
  ToolsState tools;

 private:
  ChangeHook on_change_;
  NotifyHook on_notify_;
  CookieHook cookies_;
  StateFile state_file_;
};

}  // namespace kolm::local
