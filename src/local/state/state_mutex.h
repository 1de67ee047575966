// The state owner's lock, which also tells the cached state snapshot when the state changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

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
  }
  bool try_lock() {
    if (!gate_.try_lock()) return false;
    if (mu_.try_lock()) return true;
    gate_.unlock();
    return false;
  }
  void unlock() {
    uint64_t g = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
    mu_.unlock();
    if (on_release_) on_release_(g);
    gate_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  // For a change the snapshot shows that was made without the lock and has no version of its own.
  void Touch() { gen_.fetch_add(1, std::memory_order_acq_rel); }

  // Runs at the end of every exclusive hold, after the bump and the release, with no lock held
  // but before another writer can take the lock (the server builds the cached snapshot there,
  // taking the lock shared, so readers never wait for a writer's disk writes). Set once, before
  // other threads use the lock.
  void set_release_hook(ReleaseHook hook) { on_release_ = std::move(hook); }

 private:
  std::mutex gate_;
  std::shared_mutex mu_;
  std::atomic<uint64_t> gen_{1};
  ReleaseHook on_release_;
};

}  // namespace kolm::local
