/*
 * Runs each task on a detached thread and counts the running ones in a block that the group and
 * the task threads own together. Start raises the count before the thread exists; the thread
 * lowers it when its task ends, and whoever brings it to zero wakes the callers of Wait and Stop.
 */
#include "base/task_group.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kolm {

// Outlives the group while a task's thread still touches it.
struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  bool stopped = false;
};

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  Stop();
}

Status TaskGroup::Start(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped)
      return Error("Es werden keine Hintergrundaufgaben mehr angenommen.", ErrorCode::kUnavailable);
    // Counted under the same lock as the check, so a Stop that gets the lock later sees this task
    // and waits for it.
    ++shared_->running;
  }
  try {
    std::thread([s = shared_, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kolm: Hintergrundaufgabe abgebrochen: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "kolm: Hintergrundaufgabe abgebrochen\n");
      }
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(shared_->mu);
    // No thread took over the count, so it is undone here.
    if (--shared_->running == 0) shared_->idle.notify_all();
    return Error(std::string("Eine Hintergrundaufgabe konnte nicht gestartet werden: ") + e.what(),
                 ErrorCode::kUnavailable);
  }
  return Status::Ok();
}

void TaskGroup::Wait() {
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [this] { return shared_->running == 0; });
}

void TaskGroup::Stop() {
  std::unique_lock lock(shared_->mu);
  shared_->stopped = true;
  shared_->idle.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace kolm
