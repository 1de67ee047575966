/*
 * Runs the sandbox through one slot in the tools' state, guarded by d.mu; an empty slot means that
 * nothing runs. StartSandbox fills it and hands the child to a waiter running WaitProc, which
 * empties it once the child has ended. StopNamed only sends a signal, so a stop shows in the
 * snapshot after that waiter has recorded the end.
 */
#include "local/tools/sandbox.h"

#include <signal.h>

#include "base/text.h"
#include "local/tools/cli_locator.h"
#include "local/tools/supervision.h"

namespace kolm::local {

Status StartSandbox(StateOwner& d, const std::string& workspace, const std::string& hub_url,
                    const std::string& api_key, std::string mode) {
  // Searched before locking: asking the login shell may take seconds, and d.mu would block
  // snapshots and stops meanwhile.
  auto cli = FindCLI();
  if (!cli.ok()) return cli.error();
  if (mode.empty()) mode = "full";
  // Only the exact spelling selects the restricted command; "Python-Safe" runs the plain one and
  // is saved as given.
  const char* command = mode == "python-safe" ? "sandbox-python-safe" : "sandbox";

  std::lock_guard lock(d.mu);
  if (ToolsOf(d).ending) return Error(kEndingMessage);
  if (ToolsOf(d).sandbox) return Error("die Sandbox läuft bereits");
  std::string key = IsBlank(api_key) ? ToolsSavedOf(d.file).sandbox.api_key : api_key;
  if (IsBlank(hub_url) || key.empty()) return Error("Hub-Adresse und API-Key werden gebraucht");
  SandboxConfig before = ToolsSavedOf(d.file).sandbox;
  ToolsSavedOf(d.file).sandbox = SandboxConfig{workspace, hub_url, key, mode};
  // Only a failed save restores the old settings; if the start fails later, the new ones stay.
  if (Status st = d.PersistOrUndoLocked([&](const SavedFile&) { ToolsSavedOf(d.file).sandbox = before; }); !st.ok())
    return st;

  std::vector<std::string> args = {command};
  if (!IsBlank(workspace)) {
    args.push_back("--workspace");
    args.push_back(workspace);
  }
  auto proc = StartCommand(cli.value(), args, HubEnv(hub_url, key));
  if (!proc.ok()) return proc.error().Wrap("die Sandbox startet nicht");
  std::shared_ptr<CommandProc> p = std::move(proc).value();
  ToolsOf(d).sandbox = p;
  ToolsOf(d).sandbox_err.clear();
  ToolsOf(d).sandbox_last_log.clear();
  BumpToolsVersion();
  // Even a child that ends at once is recorded properly, since WaitProc needs the lock held here.
  // Without a waiter nothing would empty the slot, so the child is killed.
  if (Status st = StartWaiterLocked(d, [&d, p] { WaitProc(d, "sandbox", p); }); !st.ok()) {
    ToolsOf(d).sandbox.reset();
    p->Signal(SIGKILL);
    return st.error().Wrap("die Sandbox startet nicht");
  }
  return Status::Ok();
}

void StopNamed(StateOwner& d, const std::string& name) {
  std::shared_ptr<CommandProc> proc;
  {
    std::lock_guard lock(d.mu);
    if (name == "sandbox") proc = ToolsOf(d).sandbox;
  }
  if (proc) proc->Signal(SIGTERM);
}

void WaitProc(StateOwner& d, const std::string& name, const std::shared_ptr<CommandProc>& proc) {
  // Waits without the lock, as the child may run for a long time.
  ProcEnd end = proc->Wait();
  std::lock_guard lock(d.mu);
  if (name != "sandbox" || ToolsOf(d).sandbox != proc) return;
  ToolsOf(d).sandbox_last_log = proc->out().String();
  ToolsOf(d).sandbox.reset();
  ToolsOf(d).sandbox_err = end.ErrorText();
  BumpToolsVersion();
}

OrderedJson SandboxSnapshotLocked(const StateOwner& d, const std::string& endpoint) {
  const SandboxConfig& saved = ToolsSavedOf(d.file).sandbox;
  bool running = ToolsOf(d).sandbox != nullptr;
  OrderedJson j = {{"workspace", saved.workspace},
                   {"hubUrl", endpoint},
                   {"mode", saved.mode.empty() ? "full" : saved.mode},
                   {"running", running}};
  PutChildStatus(j, running, "", ToolsOf(d).sandbox_err);
  j["log"] = running ? ToolsOf(d).sandbox->out().String() : ToolsOf(d).sandbox_last_log;
  return j;
}

}  // namespace kolm::local
