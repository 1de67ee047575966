#include "local/state/state_owner.h"

#include <cstdio>
#include <cstdlib>

namespace kolm::local {

StateOwner::StateOwner(ChangeHook on_change, std::shared_ptr<CredentialStore> secrets)
    : on_change_(std::move(on_change)), state_file_(std::move(secrets)) {
  file = state_file_.Load();
  file.Repair();
}

Shortcut StateOwner::GetShortcut() {
  std::shared_lock lock(mu);
  return file.shortcut;
}

Status StateOwner::SetShortcut(const Shortcut& s) {
  if (s.key.empty() || !(s.cmd || s.ctrl || s.alt))
    return Error("der Kurzbefehl braucht eine Zusatztaste");
  Status saved = Commit([&]() -> Undo {
    Undo undo = [this, before = file.shortcut, s] {
      if (file.shortcut == s) file.shortcut = before;
    };
    file.shortcut = s;
    return undo;
  });
  if (!saved.ok()) return saved;
  if (on_change_) on_change_();
  return Status::Ok();
}

void StateOwner::SetNotifyHook(NotifyHook hook) {
  std::lock_guard lock(mu);
  on_notify_ = std::move(hook);
}

void StateOwner::Announce(const std::string& title, const std::string& body) {
  bool on;
  NotifyHook hook;
  {
    std::shared_lock lock(mu);
    on = file.NotifyOn();
    hook = on_notify_;
  }
  if (on && hook && !title.empty()) hook(title, body);
}

size_t StateOwner::NextPartIndex() {
  static std::atomic<size_t> next{0};
  size_t index = next.fetch_add(1, std::memory_order_relaxed);
  // A fixed table keeps the lookup free of locks; the subsystems are far fewer.
  if (index >= kMaxParts) {
    std::fprintf(stderr, "kolm: mehr als %zu Teile des Zustands\n", kMaxParts);
    std::abort();
  }
  return index;
}

Status StateOwner::PersistLocked() {
  return state_file_.Save(file);
}

StateOwner::SaveTicket StateOwner::QueueSaveLocked() {
  return state_file_.Queue(file);
}

Status StateOwner::AwaitSave(SaveTicket ticket) {
  return state_file_.Await(std::move(ticket));
}

namespace {

Status NotSaved(const Status& written) {
  if (written.ok()) return written;
  return Error("Die Einstellung konnte nicht gespeichert werden: " + written.message(),
               ErrorCode::kNotSaved);
}

}  // namespace

Status StateOwner::Commit(const std::function<Undo()>& change) {
  SaveTicket saved;
  std::shared_ptr<void> batch;  // keeps the key's address from being reused meanwhile
  Undo undo;
  {
    std::lock_guard lock(mu);
    undo = change();
    if (!undo) return Status::Ok();
    saved = QueueSaveLocked();
    batch = saved.batch;
    if (batch) undos_[batch.get()].push_back(undo);
  }
  Status written = AwaitSave(std::move(saved));
  std::lock_guard lock(mu);
  if (!batch) {
    if (!written.ok()) undo();
    return NotSaved(written);
  }
  // The first writer of the batch back under the hold settles it for all.
  auto it = undos_.find(batch.get());
  if (it != undos_.end()) {
    if (!written.ok())
      for (auto u = it->second.rbegin(); u != it->second.rend(); ++u) (*u)();
    undos_.erase(it);
  }
  return NotSaved(written);
}

Status StateOwner::PersistOrUndoLocked(const Undo& undo) {
  Status written = PersistLocked();
  if (!written.ok() && undo) undo();
  return NotSaved(written);
}

}  // namespace kolm::local
