#include "local/tools/sandbox.h"

#include <signal.h>

#include "base/text.h"
#include "local/tools/cli_locator.h"
#include "local/tools/supervision.h"

namespace kolm::local {

Status StartSandbox(StateOwner& d, const std::string& workspace, const std::string& hub_url,
                    const std::string& api_key, std::string mode) {
  auto cli = FindCLI();
  if (!cli.ok()) return cli.error();
  if (mode.empty()) mode = "full";
  const char* command = mode == "python-safe" ? "sandbox-python-safe" : "sandbox";

  std::lock_guard lock(d.mu);
  if (d.tools.ending) return Error(kEndingMessage);
  if (d.tools.sandbox) return Error("die Sandbox läuft bereits");
  std::string key = IsBlank(api_key) ? d.file.sandbox.api_key : api_key;
  if (IsBlank(hub_url) || key.empty()) return Error("Hub-Adresse und API-Key werden gebraucht");
  d.file.sandbox = SandboxConfig{workspace, hub_url, key, mode};
  if (Status st = d.PersistLocked(); !st.ok()) return st;

  std::vector<std::string> args = {command};
  if (!IsBlank(workspace)) {
    args.push_back("--workspace");
    args.push_back(workspace);
  }
  auto proc = StartCommand(cli.value(), args, HubEnv(hub_url, key));
  if (!proc.ok()) return proc.error().Wrap("die Sandbox startet nicht");
  std::shared_ptr<CommandProc> p = std::move(proc).value();
  d.tools.sandbox = p;
  d.tools.sandbox_err.clear();
  BumpToolsVersion();
  if (Status st = StartWaiterLocked(d, [&d, p] { WaitProc(d, "sandbox", p); }); !st.ok()) {
    d.tools.sandbox.reset();
    p->Signal(SIGKILL);
    return st.error().Wrap("die Sandbox startet nicht");
  }
  return Status::Ok();
}

void StopNamed(StateOwner& d, const std::string& name) {
  std::shared_ptr<CommandProc> proc;
  {
    std::lock_guard lock(d.mu);
    if (name == "sandbox") proc = d.tools.sandbox;
  }
  if (proc) proc->Signal(SIGTERM);
}

void WaitProc(StateOwner& d, const std::string& name, const std::shared_ptr<CommandProc>& proc) {
  ProcEnd end = proc->Wait();
  std::lock_guard lock(d.mu);
  if (name != "sandbox" || d.tools.sandbox != proc) return;
  d.tools.sandbox.reset();
  d.tools.sandbox_err = end.ErrorText();
  BumpToolsVersion();
}

OrderedJson SandboxSnapshotLocked(const StateOwner& d, const std::string& endpoint) {
  const SandboxConfig& saved = d.file.sandbox;
  bool running = d.tools.sandbox != nullptr;
  OrderedJson j = {{"workspace", saved.workspace},
                   {"hubUrl", endpoint},
                   {"mode", saved.mode.empty() ? "full" : saved.mode},
                   {"running", running}};
  PutChildStatus(j, running, "", d.tools.sandbox_err);
  j["log"] = running ? d.tools.sandbox->out().String() : std::string();
  return j;
}

}  // namespace kolm::local
