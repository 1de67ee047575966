// The simple settings: shortcut, picker, start at login, notifications, web menus, panels and
// the saved instances.
#include <optional>

#include "base/json_fields.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

// Returns whether the body decoded, and the flag comes back through the pointer. Callers set it to
// false beforehand and read it only after a true result.
bool DecodeEnabled(const ApiRequest& req, bool* enabled) {
  return DecodeBody(req, [&](const FieldReader& r) { r.Flag("enabled", enabled); });
}

}  // namespace

void Server::RegisterRoutes() {
  auto bind = [this](ApiResponse (Server::*h)(const ApiRequest&)) {
    return [this, h](const ApiRequest& req) { return (this->*h)(req); };
  };
  AddRoute("/api/state", bind(&Server::HandleState));
  AddRoute("/api/instances", bind(&Server::HandleInstances));
  AddRoute("/api/shortcut", bind(&Server::HandleShortcut));
  AddRoute("/api/pick", bind(&Server::HandlePick));
  AddRoute("/api/launch", bind(&Server::HandleLaunch));
  AddRoute("/api/notify", bind(&Server::HandleNotify));
  AddRoute("/api/notify/test", bind(&Server::HandleNotifyTest));
  AddRoute("/api/webmenus", bind(&Server::HandleWebMenus));
  AddRoute("/api/close", bind(&Server::HandleClose));
  AddRoute("/api/settingsfile/dismiss", [this](const ApiRequest&) {
    {
      std::lock_guard lock(owner_->mu);
      owner_->file_problem_dismissed = true;
    }
    return SnapshotResponse();
  });
}

ApiResponse Server::HandleState(const ApiRequest&) {
  // The refreshes must finish before the snapshot is taken, or the answer would miss what they
  // read. A request that arrives during a running round waits for that round instead of starting
  // another.
  RunStateRefreshes();
  return SnapshotResponse();
}

ApiResponse Server::HandleShortcut(const ApiRequest& req) {
  auto body = ReadJSON(req);
  // A body that is not JSON and JSON that is no shortcut both end in the same error answer below;
  // the detailed error is dropped.
  auto s = body.ok() ? ShortcutFromJson(body.value()) : Result<Shortcut>(body.error());
  if (!s.ok())
    return ErrorAnswer(Error("der Kurzbefehl ist unvollständig", ErrorCode::kInvalidInput));
  if (Status st = owner_->SetShortcut(s.value()); !st.ok()) return ErrorAnswer(st.error());
  return SnapshotResponse();
}

ApiResponse Server::HandlePick(const ApiRequest& req) {
  // A failed request (400), unlike the hooks below whose absence answers 503.
  if (!hooks_.pick) return ErrorAnswer(Error("die Dateiauswahl ist nicht verfügbar"));
  bool directories = false;
  // A body that does not decode is no error here. The flag is set back to false in case decoding
  // had already written it.
  if (!DecodeBody(req, [&](const FieldReader& r) { r.Flag("directories", &directories); }))
    directories = false;
  auto path = hooks_.pick(directories);
  if (!path.ok()) return ErrorAnswer(path.error());
  return WriteJSON(200, Json{{"path", path.value()}});
}

void Server::ApplyLaunch() {
  bool enabled;
  std::optional<StateOwner::SaveTicket> saved;
  {
    std::lock_guard lock(owner_->mu);
    if (!owner_->file.launch_chosen) {
      owner_->file.launch_chosen = true;
      owner_->file.launch_at_login = true;
      StateMutex::MarkHeld(StateMutex::kSharedSettings);
      saved = owner_->QueueSaveLocked();
    }
    enabled = owner_->file.launch_at_login;
  }
  if (saved) (void)owner_->AwaitSave(std::move(*saved));
  if (!hooks_.set_launch) return;
  Status st = hooks_.set_launch(enabled);
  std::lock_guard lock(owner_->mu);
  launch_note_ = st.message();
}

// Sets one of the shared yes/no settings (and, where it has one, that the user chose it); a
// failed write undoes it where no later change replaced it.
Status Server::CommitSharedFlag(bool SavedFile::*flag, bool value, bool SavedFile::*chosen) {
  return owner_->Commit([&]() -> StateOwner::Undo {
    SavedFile& f = owner_->file;
    f.*flag = value;
    if (chosen) f.*chosen = true;
    StateMutex::MarkHeld(StateMutex::kSharedSettings);
    return [&f, flag, chosen, value](const SavedFile& disk) {
      if (f.*flag != value || (chosen && !(f.*chosen))) return;
      f.*flag = disk.*flag;
      if (chosen) f.*chosen = disk.*chosen;
    };
  });
}

ApiResponse Server::HandleLaunch(const ApiRequest& req) {
  bool enabled = false;
  if (!DecodeEnabled(req, &enabled))
    return ErrorAnswer(Error("die Angabe fehlt", ErrorCode::kInvalidInput));
  Status saved = CommitSharedFlag(&SavedFile::launch_at_login, enabled, &SavedFile::launch_chosen);
  if (!saved.ok()) return ErrorAnswer(saved.error());
  if (hooks_.set_launch) {
    Status st = hooks_.set_launch(enabled);
    std::lock_guard lock(owner_->mu);
    launch_note_ = st.message();
    if (!st.ok()) return ErrorAnswer(st.error());
  } else {
    std::lock_guard lock(owner_->mu);
    launch_note_.clear();
  }
  return SnapshotResponse();
}

ApiResponse Server::HandleNotify(const ApiRequest& req) {
  bool enabled = false;
  if (!DecodeEnabled(req, &enabled))
    return ErrorAnswer(Error(kIncompleteSentence, ErrorCode::kInvalidInput));
  Status saved = CommitSharedFlag(&SavedFile::notify, enabled, &SavedFile::notify_chosen);
  if (!saved.ok()) return ErrorAnswer(saved.error());
  return SnapshotResponse();
}

ApiResponse Server::HandleNotifyTest(const ApiRequest&) {
  if (!hooks_.test_notify)
    return ErrorAnswer(Error("Das Hauptfenster ist noch nicht bereit.", ErrorCode::kUnavailable));
  // A hook that fails answers 502 with its own message, while a missing hook is reported as
  // unavailable above.
  if (Status st = hooks_.test_notify(); !st.ok()) return ErrorJSON(502, st.message());
  return SnapshotResponse();
}

ApiResponse Server::HandleWebMenus(const ApiRequest& req) {
  bool enabled = false;
  if (!DecodeEnabled(req, &enabled))
    return ErrorAnswer(Error(kIncompleteSentence, ErrorCode::kInvalidInput));
  Status saved = CommitSharedFlag(&SavedFile::web_menus_off, !enabled, nullptr);
  if (!saved.ok()) return ErrorAnswer(saved.error());
  if (!enabled && hooks_.clear_web_menus) hooks_.clear_web_menus();
  return SnapshotResponse();
}

ApiResponse Server::HandleClose(const ApiRequest& req) {
  std::string key;
  // An unreadable body, a missing key and an empty key all end up as "settings".
  if (!DecodeBody(req, [&](const FieldReader& r) { r.Text("key", &key); })) key.clear();
  if (key.empty()) key = "settings";
  if (hooks_.close_panel) hooks_.close_panel(key);
  return WriteJSON(200, Json{{"ok", true}});
}

ApiResponse Server::HandleInstances(const ApiRequest& req) {
  if (req.method != "GET" && req.method != "POST") return ApiResponse{405, "", ""};
  if (!hooks_.instances)
    return ErrorAnswer(Error("Instanzen sind nicht verfügbar", ErrorCode::kUnavailable));
  // A GET passes these to the hook as they are: empty action, empty url, false.
  std::string action, url;
  bool enabled = false;
  if (req.method == "POST") {
    bool ok = DecodeBody(req, [&](const FieldReader& r) {
      r.Text("action", &action);
      r.Text("url", &url);
      r.Flag("enabled", &enabled);
    });
    if (!ok) return ErrorAnswer(Error("Ungültige Angaben", ErrorCode::kInvalidInput));
  }
  auto result = hooks_.instances(action, url, enabled);
  if (!result.ok()) return ErrorAnswer(result.error());
  return WriteJSON(200, result.value());
}

bool Server::NotificationsEnabled() {
  std::shared_lock lock(owner_->mu);
  return owner_->file.NotifyOn();
}

bool Server::WebMenusEnabled() {
  std::shared_lock lock(owner_->mu);
  return owner_->file.WebMenusOn();
}

}  // namespace kolm::local
