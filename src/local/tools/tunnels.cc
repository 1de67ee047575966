#include "local/tools/tunnels.h"

#include <signal.h>

#include <algorithm>

#include "base/random.h"
#include "base/text.h"
#include "local/tools/cli_locator.h"
#include "local/tools/supervision.h"

namespace kolm::local {

Result<std::vector<std::string>> TunnelCommand(const TunnelConfig& t) {
  if (t.mode == "expose") {
    if (t.port.empty()) return Error("für Expose wird der lokale Port gebraucht");
    std::vector<std::string> args = {"tunnel", "expose", t.port};
    if (t.is_public) args.push_back("--public");
    if (!t.tunnel_id.empty()) {
      args.push_back("--tunnel-id");
      args.push_back(t.tunnel_id);
    }
    return args;
  }
  if (t.mode == "connect") {
    if (t.tunnel_id.empty()) return Error("für Connect wird die Tunnel-ID gebraucht");
    std::string listen = t.listen;
    if (listen.empty()) {
      if (t.port.empty()) return Error("für Connect wird ein lokaler Port gebraucht");
      listen = "127.0.0.1:" + t.port;
    }
    return std::vector<std::string>{"tunnel", "connect", t.tunnel_id, "--listen", listen};
  }
  return Error("dieser Tunnel-Modus ist nicht bekannt");
}

Status StartTunnel(StateOwner& d, TunnelConfig t, const CliSearch& search) {
  auto cli = FindCLIIn(search);
  if (!cli.ok()) return cli.error();

  std::lock_guard lock(d.mu);
  if (ToolsOf(d).ending) return Error(kEndingMessage);
  t.port = Trim(t.port);
  t.id = Trim(t.id);
  if (t.id.empty()) t.id = NewID();
  if (IsBlank(t.name)) t.name = "Tunnel " + t.port;

  auto running = [&d](const std::string& id) {
    auto it = ToolsOf(d).tunnels.find(id);
    return it != ToolsOf(d).tunnels.end() && it->second.proc;
  };
  if (running(t.id)) return Error("dieser Tunnel läuft bereits");
  for (const auto& other : ToolsSavedOf(d.file).tunnels) {
    if (other.id != t.id && other.port == t.port && running(other.id))
      return Error("dieser Port wird schon von einem Tunnel benutzt");
  }

  if (IsBlank(t.api_key)) {
    for (const auto& saved : ToolsSavedOf(d.file).tunnels) {
      if (saved.id != t.id || saved.api_key.empty()) continue;
      t.api_key = saved.api_key;
      if (t.hub_url.empty()) t.hub_url = saved.hub_url;
      break;
    }
  }
  t.mode = Trim(t.mode);
  t.tunnel_id = Trim(t.tunnel_id);
  t.listen = Trim(t.listen);
  if (t.mode.empty()) t.mode = "expose";
  if (IsBlank(t.hub_url) || t.api_key.empty())
    return Error("Hub-Adresse und API-Key werden gebraucht");
  auto args = TunnelCommand(t);
  if (!args.ok()) return args.error();

  ToolsSaved before = ToolsSavedOf(d.file);
  bool replaced = false;
  for (auto& saved : ToolsSavedOf(d.file).tunnels) {
    if (saved.id != t.id) continue;
    saved = t;
    replaced = true;
  }
  if (!replaced) ToolsSavedOf(d.file).tunnels.push_back(t);
  ToolsSavedOf(d.file).tunnel = ToolsSavedOf(d.file).tunnels.front();
  if (Status st = d.PersistOrUndoLocked([&](const SavedFile&) { ToolsSavedOf(d.file) = before; }); !st.ok())
    return st;

  auto proc = StartCommand(cli.value(), args.value(), HubEnv(t.hub_url, t.api_key));
  if (!proc.ok()) return proc.error().Wrap("der Tunnel startet nicht");
  std::shared_ptr<CommandProc> p = std::move(proc).value();
  ToolsOf(d).tunnels[t.id] = LiveTunnel{p, "", ""};
  BumpToolsVersion();
  if (Status st = StartWaiterLocked(d, [&d, id = t.id, p] { WaitTunnel(d, id, p); }); !st.ok()) {
    ToolsOf(d).tunnels[t.id].proc.reset();
    p->Signal(SIGKILL);
    return st.error().Wrap("der Tunnel startet nicht");
  }
  return Status::Ok();
}

Status RemoveTunnel(StateOwner& d, const std::string& id) {
  std::shared_ptr<CommandProc> proc;
  StateOwner::SaveTicket saved;
  ToolsSaved before;
  {
    std::lock_guard lock(d.mu);
    auto& list = ToolsSavedOf(d.file).tunnels;
    auto it = std::find_if(list.begin(), list.end(), [&](const TunnelConfig& t) { return t.id == id; });
    if (it == list.end()) return Error("dieser Tunnel ist nicht bekannt", ErrorCode::kInvalidInput);
    before = ToolsSavedOf(d.file);
    list.erase(it);
    ToolsSaved& tools = ToolsSavedOf(d.file);
    if (tools.tunnel.id == id) tools.tunnel = tools.tunnels.empty() ? TunnelConfig{} : tools.tunnels.front();
    saved = d.QueueSaveLocked();
  }
  if (Status st = d.AwaitSave(std::move(saved)); !st.ok()) {
    std::lock_guard lock(d.mu);
    // Only this removal is undone; a definition saved meanwhile stays.
    auto& list = ToolsSavedOf(d.file).tunnels;
    auto was = std::find_if(before.tunnels.begin(), before.tunnels.end(),
                            [&](const TunnelConfig& t) { return t.id == id; });
    if (was != before.tunnels.end() &&
        std::none_of(list.begin(), list.end(), [&](const TunnelConfig& t) { return t.id == id; })) {
      size_t at = std::min(static_cast<size_t>(was - before.tunnels.begin()), list.size());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), *was);
    }
    if (before.tunnel.id == id) ToolsSavedOf(d.file).tunnel = before.tunnel;
    BumpToolsVersion();
    return st;
  }
  {
    std::lock_guard lock(d.mu);
    auto it = ToolsOf(d).tunnels.find(id);
    if (it != ToolsOf(d).tunnels.end()) {
      proc = it->second.proc;
      ToolsOf(d).tunnels.erase(it);
    }
    BumpToolsVersion();
  }
  if (proc) proc->Signal(SIGTERM);
  return Status::Ok();
}

void StopTunnel(StateOwner& d, const std::string& id) {
  // The copy keeps the process object alive for the signal even if the waiter clears the slot once
  // the lock is released.
  std::shared_ptr<CommandProc> proc;
  {
    std::lock_guard lock(d.mu);
    auto it = ToolsOf(d).tunnels.find(id);
    if (it != ToolsOf(d).tunnels.end()) proc = it->second.proc;
  }
  if (proc) proc->Signal(SIGTERM);
}

void WaitTunnel(StateOwner& d, const std::string& id, const std::shared_ptr<CommandProc>& proc) {
  ProcEnd end = proc->Wait();
  std::lock_guard lock(d.mu);
  auto it = ToolsOf(d).tunnels.find(id);
  if (it == ToolsOf(d).tunnels.end() || it->second.proc != proc) return;
  // The tool says why it ended only in its output; it stays readable after the end.
  it->second.last_log = proc->out().String();
  it->second.proc.reset();
  it->second.err = end.ErrorText();
  BumpToolsVersion();
}

OrderedJson TunnelSnapshotsLocked(const StateOwner& d) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : ToolsSavedOf(d.file).tunnels) {
    const LiveTunnel* live = nullptr;
    if (auto it = ToolsOf(d).tunnels.find(t.id); it != ToolsOf(d).tunnels.end()) live = &it->second;
    bool running = live && live->proc;
    std::string log = running ? live->proc->out().String() : live ? live->last_log : std::string();
    std::string url = running ? FirstURL(log) : std::string();
    OrderedJson j = {
        {"id", t.id},     {"name", t.name},     {"mode", t.mode},          {"public", t.is_public},
        {"port", t.port}, {"listen", t.listen}, {"tunnelId", t.tunnel_id}, {"running", running},
        {"log", log},     {"url", url}};
    PutChildStatus(j, running, url, live ? live->err : std::string());
    list.push_back(std::move(j));
  }
  return list;
}

std::string FirstURL(std::string_view log) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  while (i < log.size()) {
    while (i < log.size() && space(log[i])) ++i;
    size_t start = i;
    while (i < log.size() && !space(log[i])) ++i;
    std::string_view word = log.substr(start, i - start);
    if (word.size() >= 8 && StartsWith(word, "https://")) {
      while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
      return std::string(word);
    }
  }
  return {};
}

}  // namespace kolm::local
