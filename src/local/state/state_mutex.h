// The state owner's lock, which also tells the cached state snapshot when the state changed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kolm::local {

// Every release of an exclusive hold counts as a change: it bumps generation(), so whatever was
// changed under the lock shows in the next snapshot without any further call. A shared hold
// (std::shared_lock) is for reading only and changes nothing. Take it with
// std::lock_guard lock(mu) or std::unique_lock lock(mu); condition variables need
// std::condition_variable_any.
//
// Writers pass a gate before the exclusive hold and leave it only after the release hook has
// run. The hook itself runs after the exclusive hold, so readers go on while it builds the next
// answer, and no other writer can slip in between: the answer it builds is of exactly the state
// this writer left, and it is ready before the next writer can start a slow write.
class StateMutex {
 public:
  using ReleaseHook = std::function<void(uint64_t generation)>;

  void lock() {
    gate_.lock();
    mu_.lock();
    Enter();
  }
  bool try_lock() {
    if (!gate_.try_lock()) return false;
    if (mu_.try_lock()) {
      Enter();
      return true;
    }
    gate_.unlock();
    return false;
  }
  void unlock() {
    Held& h = held();
    uint64_t marks = std::exchange(marks_, 0);
    bool unchanged = std::exchange(unchanged_, false);
    h.mutex = outer_;
    if (unchanged) {
      mu_.unlock();
      gate_.unlock();
      return;
    }
    uint64_t g = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
    Stamp(marks == 0 ? kAll : marks, g);
    mu_.unlock();
    if (on_release_) on_release_(g);
    gate_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  // For a change the snapshot shows that was made without the lock and has no version of its own.
  void Touch() { Stamp(kAll, gen_.fetch_add(1, std::memory_order_acq_rel) + 1); }

  // What an exclusive hold changed, as bits of the state's parts (StateOwner's part index and
  // 32 + a saved section's index). The subsystems' mutable accessors mark their part, so a hold
  // that marks nothing counts as a change of everything. Marks from any thread but the one
  // holding a StateMutex exclusively are ignored: reads under a shared hold change nothing.
  static constexpr uint64_t kAll = ~uint64_t{0};
  // The members every part of the file shares (shortcut, notifications, ...).
  static constexpr uint64_t kSharedSettings = uint64_t{1} << 63;
  static void MarkHeld(uint64_t bits) {
    if (StateMutex* m = held().mutex) m->marks_ |= bits;
  }
  // The current exclusive hold changed nothing (whatever its accessors marked): its release
  // bumps no generation and builds no answer.
  static void HeldUnchanged() {
    if (StateMutex* m = held().mutex) m->unchanged_ = true;
  }
  // Whether any of bits changed in a hold released after generation `since`.
  bool ChangedAfter(uint64_t bits, uint64_t since) const {
    for (size_t i = 0; i < changed_at_.size(); ++i)
      if ((bits >> i & 1) && changed_at_[i].load(std::memory_order_acquire) > since) return true;
    return false;
  }

  // The reads of the state's parts while a snapshot part is built, as bits like the marks; the
  // const accessors note them. Null outside such a build.
  static uint64_t*& Reads() {
    thread_local uint64_t* reads = nullptr;
    return reads;
  }
  static void NoteRead(uint64_t bits) {
    if (uint64_t* r = Reads()) *r |= bits;
  }

  // Runs at the end of every exclusive hold, after the bump and the release, with no lock held
  // but before another writer can take the lock (the server builds the cached snapshot there,
  // taking the lock shared, so readers never wait for a writer's disk writes). Set once, before
  // other threads use the lock.
  void set_release_hook(ReleaseHook hook) { on_release_ = std::move(hook); }

 private:
  struct Held {
    StateMutex* mutex = nullptr;
  };
  static Held& held() {
    thread_local Held h;
    return h;
  }
  void Enter() {
    outer_ = held().mutex;
    held().mutex = this;
  }
  void Stamp(uint64_t bits, uint64_t g) {
    for (size_t i = 0; i < changed_at_.size(); ++i)
      if (bits >> i & 1) changed_at_[i].store(g, std::memory_order_release);
  }

  std::mutex gate_;
  std::shared_mutex mu_;
  std::atomic<uint64_t> gen_{1};
  // Guarded by the exclusive hold.
  uint64_t marks_ = 0;
  bool unchanged_ = false;
  StateMutex* outer_ = nullptr;  // another StateMutex this thread held exclusively before
  std::array<std::atomic<uint64_t>, 64> changed_at_{};
  ReleaseHook on_release_;
};

}  // namespace kolm::local
