// Background work that someone waits for: each task runs on its own thread, and the group knows
// how many still run, so that an owner can wait for them before it goes away.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace kolm {

class TaskGroup {
 public:
  TaskGroup();
  // Stops the group: waits for every task still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task on a thread of its own. Fails (kUnavailable) once the group has been stopped or
  // when no thread can be made, e.g. under a process limit; the task then never runs. A task may
  // start further tasks in its group. An exception that leaves a task is written to stderr and
  // dropped. The task's captures are released after it has stopped counting as running, so a
  // task may hold the last reference to the group's owner.
  Status Start(std::function<void()> task);
  // Returns once no task runs, including those that running tasks start meanwhile. Never from a
  // task of the same group.
  void Wait();
  // Refuses every later Start, then waits.
  void Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kolm
