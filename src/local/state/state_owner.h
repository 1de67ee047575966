// The state owner: everything the local services know at run time, behind one mutex. It keeps
// what is shared (the lock, the saved file as a whole, the hooks); each subsystem's run-time
// fields are that subsystem's own struct, held here as a part (see Part).
//
// Lock discipline: every field below and every part (the hooks aside) is touched only with mu
// held; readers
// copy what they need before releasing it. Changes take mu exclusively (std::lock_guard lock(mu)),
// pure reads may take it shared (std::shared_lock); see state_mutex.h. mu is never held across
// network calls, connection tests, process waits or sleeps. Hooks are called after mu is released.
// Methods whose names end in Locked expect the caller to hold mu; all others take it themselves.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/cookie_target.h"
#include "base/error.h"
#include "local/state/credential_store.h"
#include "local/state/saved_file.h"
#include "local/state/state_file.h"
#include "local/state/state_mutex.h"

namespace kolm::local {

class StateOwner {
 public:
  using ChangeHook = std::function<void()>;
  using NotifyHook = std::function<void(const std::string& title, const std::string& body)>;
  using CookieHook = CookieSource;

  // Loads the state file and repairs it in memory; writes nothing (an unreadable file is only
  // moved aside), starts nothing.
  StateOwner(ChangeHook on_change, std::shared_ptr<CredentialStore> secrets);

  Shortcut GetShortcut();
  // Needs a key and one of Command, Control or Option; Shift alone is not enough.
  Status SetShortcut(const Shortcut& s);
  void SetNotifyHook(NotifyHook hook);
  // Posts a notification when notifications are on.
  void Announce(const std::string& title, const std::string& body);

  // Installed before serving starts and only read afterwards.
  void set_cookies(CookieHook hook) { cookies_ = std::move(hook); }
  const CookieHook& cookies() const { return cookies_; }

  // Writes the saved file and waits for the disk while holding mu; for changes that go on
  // under the same hold once the file is written.
  Status PersistLocked();
  // The group-commit form: QueueSaveLocked under the exclusive hold that made the change,
  // AwaitSave after releasing it. Writers that queue while a write is under way share the next
  // write and its fsync; AwaitSave returns once the file on disk holds the change (or the error
  // of the write that carried it). Every queued ticket must be awaited.
  using SaveTicket = StateFile::Ticket;
  [[nodiscard]] SaveTicket QueueSaveLocked();
  Status AwaitSave(SaveTicket ticket);

  // A change of the saved file that is undone when it cannot be saved, so that memory never
  // holds what the disk does not (a paused folder must not wake up active after a restart).
  // change runs under the exclusive hold and returns its undo, or an empty one when nothing
  // changed (then nothing is written). When the write carrying the change fails, the undos of
  // every change that write carried run under one new exclusive hold, latest first, and the
  // write's error is returned (kind kNotSaved). An undo gets the file as it is on disk and puts
  // back from it what its change touched, only where that change still stands: a later change
  // may have replaced it again, and the value before the change may itself never have been saved.
  using Undo = std::function<void(const SavedFile& on_disk)>;
  Status Commit(const std::function<Undo()>& change);
  // The same for a caller that holds mu exclusively and goes on under that hold: writes at once
  // and undoes under the same hold when the write failed.
  Status PersistOrUndoLocked(const Undo& undo);

  // A subsystem's run-time fields: one object of T per state owner, made on first use (from the
  // saved file when T can be made from it, as a part that restores what was saved). Guarded by
  // mu like every other field. Once made, a part is found with one atomic load: the accessors
  // are called on every read of the state.
  // The mutable form marks the part as changed by the current exclusive hold, the const one
  // notes it as read (see StateMutex).
  template <class T>
  T& Part() {
    StateMutex::MarkHeld(uint64_t{1} << PartIndex<T>());
    return Find<T>();
  }
  template <class T>
  const T& Part() const {
    StateMutex::NoteRead(uint64_t{1} << PartIndex<T>());
    return const_cast<StateOwner*>(this)->Find<T>();
  }

  // What loading the saved file found wrong (set before any thread runs, then only read).
  const std::optional<StateFile::Problem>& file_problem() const { return state_file_.problem(); }

  StateMutex mu;
  SavedFile file;
  // The user closed the notice of file_problem.
  bool file_problem_dismissed = false;

 private:
  template <class T>
  T& Find() {
    std::atomic<void*>& slot = parts_[PartIndex<T>()];
    if (void* made = slot.load(std::memory_order_acquire)) return *static_cast<T*>(made);
    std::lock_guard<std::mutex> lock(parts_mu_);
    if (void* made = slot.load(std::memory_order_relaxed)) return *static_cast<T*>(made);
    std::shared_ptr<T> part;
    if constexpr (std::is_constructible_v<T, const SavedFile&>)
      part = std::make_shared<T>(file);
    else
      part = std::make_shared<T>();
    owned_.push_back(part);
    slot.store(part.get(), std::memory_order_release);
    return *part;
  }

  // One index per part type, the same in every state owner.
  static constexpr size_t kMaxParts = 32;
  static size_t NextPartIndex();
  template <class T>
  static size_t PartIndex() {
    static const size_t index = NextPartIndex();
    return index;
  }

  // Guards the making of parts alone, never what they hold.
  std::mutex parts_mu_;
  std::array<std::atomic<void*>, kMaxParts> parts_{};
  std::vector<std::shared_ptr<void>> owned_;
  // What each queued write carries: its changes' undos in their order, and the file it writes.
  // Guarded by mu, as is what is known to be on disk.
  struct Pending {
    uint64_t seq = 0;
    std::vector<Undo> undos;
    std::shared_ptr<const SavedImage> file;
  };
  void SettleLocked(const void* batch, const Status& written);
  std::map<const void*, Pending> pending_;
  uint64_t next_seq_ = 0;
  std::shared_ptr<const SavedImage> on_disk_;
  uint64_t on_disk_seq_ = 0;
  ChangeHook on_change_;
  NotifyHook on_notify_;
  CookieHook cookies_;
  StateFile state_file_;
};

}  // namespace kolm::local
