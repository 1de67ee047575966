// What the product needs on this machine, checked item by item: the checklist of
// `kolm-desktop --doctor` and of the settings overview (/api/doctor).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/state/state_owner.h"

namespace kolm::local {

class Server;

struct DoctorItem {
  std::string id;
  std::string label;
  bool ok = false;
  // Missing it breaks the product; the others only the feature the detail names.
  bool needed = false;
  std::string detail;
  std::string fix;  // the command or setting that mends a missing item
};

// A check's own answer: what was found, or why not and what mends it.
struct Probe {
  bool ok = false;
  std::string detail;
  std::string fix;  // only where the check knows better than the item's default
};

// The checks; each may be absent, which shows as not checked.
struct DoctorProbes {
  std::function<Result<std::string>()> find_cli;
  // The module file names that are missing beside the program and in its private folder.
  std::function<std::vector<std::string>()> missing_engine_modules;
  std::function<Result<std::string>()> window_module;
  // Where secrets go ("im Schlüsselbund", "in der Datei ..."); empty for memory only.
  std::function<std::string()> secrets;
  std::function<Status()> cups;
  std::function<Status()> lpadmin;
  std::function<Result<std::string>(const std::string& program)> find_program;
  std::function<Result<std::string>()> chromium;
  std::function<Probe()> hotkeys;
  std::function<std::string()> endpoint;
  std::function<Status(const std::string& endpoint)> session;
  std::function<Probe()> user_service;
};

std::vector<DoctorItem> RunDoctor(const DoctorProbes& probes);
// True when no needed item is missing.
bool DoctorOk(const std::vector<DoctorItem>& items);
// {"ok": bool, "items": [{"id","label","ok","needed","detail","fix"}]}; fix only when missing.
OrderedJson DoctorJson(const std::vector<DoctorItem>& items);
Result<std::vector<DoctorItem>> DoctorItemsFromJson(const Json& j);
// One line per item: "✓ label: detail", "✗ label: detail" and an indented "→ fix".
std::string DoctorText(const std::vector<DoctorItem>& items);

// The checks of this machine that need no running agent: the tool, the modules, CUPS, the
// lpadmin group, programs on PATH, Chromium and the user service. The caller adds secrets,
// hotkeys, the instance and its session.
DoctorProbes MachineProbes();

// Whether the instance knows the session the cookies give: its me.get names a personal space.
Status CheckSession(const std::string& endpoint, const StateOwner::CookieHook& cookies);

// GET /api/doctor: the checklist of the running agent, with its own store, instance and
// session, and the window's hotkeys where the shell reports them.
void RegisterDoctorRoutes(Server& server, std::function<std::string()> secrets);

}  // namespace kolm::local
