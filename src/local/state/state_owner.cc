#include "local/state/state_owner.h"

#include <cstdio>
#include <cstdlib>

namespace kolm::local {

StateOwner::StateOwner(ChangeHook on_change, std::shared_ptr<CredentialStore> secrets)
    : on_change_(std::move(on_change)), state_file_(std::move(secrets)) {
  file = state_file_.Load();
  file.Repair();
  on_disk_ = std::make_shared<SavedImage>(file);
}

Shortcut StateOwner::GetShortcut() {
  std::shared_lock lock(mu);
  return file.shortcut;
}

Status StateOwner::SetShortcut(const Shortcut& s) {
  if (s.key.empty() || !(s.cmd || s.ctrl || s.alt))
    return Error("der Kurzbefehl braucht eine Zusatztaste");
  Status saved = Commit([&]() -> Undo {
    Undo undo = [this, s](const SavedFile& disk) {
      if (file.shortcut == s) file.shortcut = disk.shortcut;
    };
    file.shortcut = s;
    StateMutex::MarkHeld(StateMutex::kSharedSettings);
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
    // Copied, as another thread may replace the hook once the lock is gone.
    hook = on_notify_;
  }
  if (on && hook && !title.empty()) hook(title, body);
}

size_t StateOwner::NextPartIndex() {
  static std::atomic<size_t> next{0};
  // Relaxed is enough: only the uniqueness of the number counts.
  size_t index = next.fetch_add(1, std::memory_order_relaxed);
  // A fixed table keeps the lookup free of locks; the subsystems are far fewer.
  if (index >= kMaxParts) {
    std::fprintf(stderr, "kolm: mehr als %zu Teile des Zustands\n", kMaxParts);
    std::abort();
  }
  return index;
}

Status StateOwner::PersistLocked() {
  SaveTicket ticket = state_file_.Queue(file);
  std::shared_ptr<const SavedImage> image = ticket.image;
  Status written = state_file_.Await(std::move(ticket));
  if (written.ok() && image) {
    on_disk_ = std::move(image);
    on_disk_seq_ = ++next_seq_;
  }
  return written;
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
  {
    std::lock_guard lock(mu);
    Undo undo = change();
    if (!undo) return Status::Ok();
    saved = QueueSaveLocked();
    batch = saved.batch;
    if (!batch) {
      undo(on_disk_->File());
      return NotSaved(saved.early);
    }
    Pending& p = pending_[batch.get()];
    if (p.seq == 0) p.seq = ++next_seq_;
    p.undos.push_back(std::move(undo));
    p.file = saved.image;  // the batch writes the file as it stands at its last queue
  }
  Status written = AwaitSave(std::move(saved));
  std::shared_ptr<void> again;
  {
    std::lock_guard lock(mu);
    SettleLocked(batch.get(), written);
    // A write queued after this one may carry the undone changes: it must write memory anew.
    if (!written.ok() && !pending_.empty()) {
      saved = QueueSaveLocked();
      again = saved.batch;
      if (again) {
        Pending& p = pending_[again.get()];
        if (p.seq == 0) p.seq = ++next_seq_;
        p.file = saved.image;
      }
    }
  }
  if (again) {
    Status rewritten = AwaitSave(std::move(saved));
    std::lock_guard lock(mu);
    SettleLocked(again.get(), rewritten);
  }
  return NotSaved(written);
}

void StateOwner::SettleLocked(const void* batch, const Status& written) {
  // The first writer of a batch back under the hold settles it for all of them.
  auto it = pending_.find(batch);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (written.ok()) {
    if (p.seq > on_disk_seq_ && p.file) {
      on_disk_ = std::move(p.file);
      on_disk_seq_ = p.seq;
    }
    // Only the copy of what is on disk moved: nothing the state answer shows.
    StateMutex::HeldUnchanged();
    return;
  }
  SavedFile disk = on_disk_->File();
  for (auto u = p.undos.rbegin(); u != p.undos.rend(); ++u) (*u)(disk);
}

Status StateOwner::PersistOrUndoLocked(const Undo& undo) {
  Status written = PersistLocked();
  if (!written.ok() && undo) undo(on_disk_->File());
  return NotSaved(written);
}

}  // namespace kolm::local
