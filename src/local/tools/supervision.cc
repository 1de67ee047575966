/*
 * Reports how a child is doing, runs the waiters that record ends, and stops all children when the
 * application ends.
 */
#include "local/tools/supervision.h"

#include <signal.h>

#include <vector>

#include "base/text.h"
#include "local/server/api.h"

namespace kolm::local {

void PutChildStatus(OrderedJson& j, bool running, const std::string& running_detail,
                    const std::string& err) {
  // Running wins over an old error, and a blank error without a child means idle.
  if (running) {
    PutStatus(j, StatusKind::kOk, running_detail, "");
  } else if (!IsBlank(err)) {
    PutStatus(j, StatusKind::kFailed, err, "");
  } else {
    PutStatus(j, StatusKind::kIdle, "", "Nicht gestartet");
  }
}

Status StartWaiterLocked(StateOwner& d, std::function<void()> wait) {
  return ToolsOf(d).waiters.Start([wait = std::move(wait)] {
    wait();
    // Raised after wait has returned, so a snapshot taken for the new version sees the recorded
    // end.
    BumpToolsVersion();
  });
}

void StopAllChildren(StateOwner& d, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<CommandProc>> procs;
  std::vector<ToolsState::Ending> others;
  {
    std::lock_guard lock(d.mu);
    // Set under the same lock that StartSandbox holds for its check, so no sandbox can start after
    // the list is made.
    ToolsOf(d).ending = true;
    for (auto& [id, t] : ToolsOf(d).tunnels)
      if (t.proc) procs.push_back(t.proc);
    if (ToolsOf(d).sandbox) procs.push_back(ToolsOf(d).sandbox);
    for (const auto& collect : ToolsOf(d).also_ending) others.push_back(collect());
  }
  for (auto& o : others) o.kill();
  for (auto& p : procs) p->Signal(SIGTERM);
  // One deadline for all: with 5 s of grace and 3 s spent on the first child, the second gets 2 s.
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& p : procs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (p->WaitFor(std::max(left, std::chrono::milliseconds(0)))) continue;
    // A child that ignores the terminate signal would outlive the application.
    p->Signal(SIGKILL);
  }
  for (auto& o : others) o.wait();
  // Called without d.mu, since WaitProc needs it to finish.
  ToolsOf(d).waiters.Wait();
}

}  // namespace kolm::local
