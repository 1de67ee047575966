/*
 * Runs a fixed checklist through injected probes and renders the result as text or JSON. Each item
 * starts as not ok with the detail "nicht geprüft", and its probe, where one is set, overwrites
 * both; only the instance is judged without one. MachineProbes supplies the probes that look at
 * this machine, and the caller sets the remaining ones before RunDoctor. DoctorOk, DoctorJson and
 * DoctorText work on the finished list alone and agree that only a needed item can fail the whole.
 * DoctorItemsFromJson rebuilds the list from the JSON, so a client can print the same text.
 */
#include "local/doctor/doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/modules.h"
#include "base/text.h"
#include "local/extension/extension_install.h"
#include "local/print/print_command.h"
#include "local/tools/cli_locator.h"

namespace kolm::local {
namespace {

constexpr char kUnchecked[] = "nicht geprüft";

// The separator goes in only once out holds text, so empty parts at the front leave no trace: "",
// "a", "b" gives "a, b".
std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : sep) + part;
  return out;
}

// Leaves ok at its default of false, so a needed item whose probe is absent counts against
// DoctorOk instead of passing unnoticed.
DoctorItem Item(std::string id, std::string label, bool needed, std::string fix) {
  DoctorItem it;
  it.id = std::move(id);
  it.label = std::move(label);
  it.needed = needed;
  it.fix = std::move(fix);
  it.detail = kUnchecked;
  return it;
}

// Success and failure share the detail field: the value found, or the error's message. The fix
// stays as Item set it.
void Found(DoctorItem& it, const Result<std::string>& r) {
  it.ok = r.ok();
  it.detail = r.ok() ? *r : r.error().message();
}

void Checked(DoctorItem& it, const Status& s, std::string ok_detail) {
  it.ok = s.ok();
  it.detail = s.ok() ? std::move(ok_detail) : s.message();
}

// Unlike Found and Checked, this can replace the fix; an empty one in the probe keeps the item's
// default.
void Probed(DoctorItem& it, const Probe& p) {
  it.ok = p.ok;
  it.detail = p.detail;
  if (!p.fix.empty()) it.fix = p.fix;
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because X_OK on a folder means search permission and would succeed.
bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset; a PATH that is set but empty finds nothing.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends. When start equals the size, substr
  // still yields a valid empty string, which the check below skips.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry would mean the current directory to a shell; here it is passed over. The
    // first match wins, as in a shell's lookup.
    if (!dir.empty() && Executable(JoinPath(dir, program))) return JoinPath(dir, program);
    start = end + 1;
  }
  return Error(program + " ist nicht im PATH");
}

Status CupsRunning() {
  CommandOutput out = RunPrintCommand({"lpstat", "-r"});
  // Both the exit status and the text must agree. "scheduler is not running" does not contain the
  // phrase, so it cannot match by accident.
  if (out.ok && out.output.find("scheduler is running") != std::string::npos) return Status::Ok();
  return Error("der CUPS-Dienst läuft nicht: " + CommandErrorText(out));
}

// Looks at the groups this process really has first, and reads the group database only to choose
// the better error: not a member, or a member whose login is too old.
Status InLpadmin() {
  if (::geteuid() == 0) return Status::Ok();
  const group* g = ::getgrnam("lpadmin");
  if (!g) return Error("die Gruppe lpadmin gibt es hier nicht");
  // g points into storage the C library owns and may reuse, so the number is copied before further
  // lookups.
  const gid_t want = g->gr_gid;
  // With size 0 getgroups only returns the count; a failure (-1) becomes 0 so the cast cannot turn
  // it into a huge size.
  std::vector<gid_t> now(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  now.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(now.size()), now.data()), 0)));
  // POSIX leaves open whether getgroups lists the effective group, so that one is compared
  // separately.
  if (::getegid() == want || std::find(now.begin(), now.end(), want) != now.end()) return Status::Ok();
  // In the group database already, but this login predates it.
  if (const passwd* pw = ::getpwuid(::getuid())) {
    int n = 64;
    std::vector<gid_t> listed(static_cast<size_t>(n));
    // When 64 slots are too few, getgrouplist returns -1 and puts the needed count into n. With 70
    // groups the vector grows to 70 and the second call fills it.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &n) < 0) {
      listed.resize(static_cast<size_t>(n));
      ::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &n);
    }
    // Cuts the slots that were not filled: with 5 groups n is 5, and the other 59 zero entries
    // must not be searched.
    listed.resize(static_cast<size_t>(std::max(n, 0)));
    // Still an error, since the running process lacks the group until the next login.
    if (std::find(listed.begin(), listed.end(), want) != listed.end())
      return Error("in der Gruppe lpadmin, aber erst nach einer neuen Anmeldung wirksam");
  }
  return Error("nicht in der Gruppe lpadmin");
}

Probe UserService() {
  CommandOutput active = RunPrintCommand({"systemctl", "--user", "is-active", "kolm-desktop-agent.service"});
  // Read whatever the exit status says, because systemctl exits non-zero for states such as
  // "inactive" while still printing them.
  std::string state = Trim(active.output);
  if (active.ok && state == "active") return {true, "läuft", ""};
  CommandOutput enabled = RunPrintCommand({"systemctl", "--user", "is-enabled", "kolm-desktop-agent.service"});
  std::string setup = Trim(enabled.output);
  // Comes before the look at setup; otherwise an unreachable user manager would be reported as a
  // service that is not set up.
  if (state.empty() || state.find("Failed to connect") != std::string::npos)
    return {false, "kein systemd-Benutzerdienst erreichbar", ""};
  // The one result with its own fix: the service is enabled already, so a restart replaces the
  // default enable command.
  if (setup == "enabled") return {false, "eingerichtet, läuft aber nicht (" + state + ")",
                                  "systemctl --user restart kolm-desktop-agent.service"};
  return {false, "nicht eingerichtet", ""};
}

}  // namespace

// Returns the same items in the same order whichever probes are set, so callers can rely on every
// id being there.
std::vector<DoctorItem> RunDoctor(const DoctorProbes& p) {
  std::vector<DoctorItem> items;

  DoctorItem cli = Item("cli", "KOLM-CLI (kolm)", true, "sudo apt install kolm");
  if (p.find_cli) Found(cli, p.find_cli());
  items.push_back(cli);

  DoctorItem engines = Item("engines", "Datenbank-Module", true,
                            "sudo apt install --reinstall kolm-desktop-agent");
  if (p.missing_engine_modules) {
    std::vector<std::string> missing = p.missing_engine_modules();
    engines.ok = missing.empty();
    engines.detail = missing.empty() ? "alle da" : "es fehlen " + Join(missing, ", ");
  }
  items.push_back(engines);

  DoctorItem window = Item("window", "Fenstermodul", false, "sudo apt install kolm-desktop");
  if (p.window_module) Found(window, p.window_module());
  // Added after the probe has run, so it follows an error message and "nicht geprüft" alike.
  if (!window.ok) window.detail += " (nur für das Fenster; ohne läuft kolm-desktop --headless)";
  items.push_back(window);

  DoctorItem secrets = Item("secrets", "Ablage der Geheimnisse", true,
                            "gnome-keyring installieren, oder den Ordner ~/.local/state "
                            "beschreibbar machen");
  if (p.secrets) {
    std::string where = p.secrets();
    // An empty answer means secrets live in memory only, which counts as a failure of a needed
    // item.
    secrets.ok = !where.empty();
    secrets.detail = where.empty() ? "nur im Speicher, solange das Programm läuft" : where;
  }
  items.push_back(secrets);

  DoctorItem cups = Item("cups", "Drucksystem (CUPS)", false,
                         "sudo apt install cups && sudo systemctl enable --now cups");
  if (p.cups) Checked(cups, p.cups(), "läuft");
  items.push_back(cups);

  DoctorItem lpadmin = Item("lpadmin", "Druckerverwaltung (Gruppe lpadmin)", false,
                            "sudo usermod -aG lpadmin \"$USER\", danach neu anmelden");
  if (p.lpadmin) Checked(lpadmin, p.lpadmin(), "erlaubt");
  items.push_back(lpadmin);

  // These programs differ only in their texts and share the find_program probe; a further row is a
  // further item.
  struct Program {
    const char* id;
    const char* label;
    const char* program;
    const char* fix;
    const char* for_what;
  } programs[] = {
      {"ghostscript", "Ghostscript (gs)", "gs", "sudo apt install ghostscript", "für virtuelle Drucker"},
      {"bubblewrap", "bubblewrap (bwrap)", "bwrap", "sudo apt install bubblewrap", "für die Sandbox"},
  };
  for (const Program& pr : programs) {
    DoctorItem it = Item(pr.id, pr.label, false, pr.fix);
    if (p.find_program) Found(it, p.find_program(pr.program));
    // For gs the detail becomes "gs ist nicht im PATH (für virtuelle Drucker)".
    if (!it.ok) it.detail += std::string(" (") + pr.for_what + ")";
    items.push_back(it);
  }

  DoctorItem chromium = Item("chromium", "Chromium für die Browser-Erweiterung", false,
                             "sudo apt install chromium");
  if (p.chromium) Found(chromium, p.chromium());
  items.push_back(chromium);

  // Has no default fix, so a hint appears only if the probe brings one.
  DoctorItem hotkeys = Item("hotkeys", "Globale Tastenkürzel", false, "");
  if (p.hotkeys) Probed(hotkeys, p.hotkeys());
  items.push_back(hotkeys);

  DoctorItem instance = Item("instance", "Verbundene Instanz", true,
                             "kolm-desktop --endpoint ADRESSE, oder die Instanz im Fenster wählen");
  // Trimmed first, so an address of blanks counts as none. The session check below gets this same
  // trimmed value, which is why the instance comes before it.
  std::string endpoint = p.endpoint ? TrimAddress(p.endpoint()) : std::string();
  instance.ok = !endpoint.empty();
  instance.detail = endpoint.empty() ? "keine" : endpoint;
  items.push_back(instance);

  DoctorItem session = Item("session", "Anmeldung bei der Instanz", true,
                            "im Fenster bei der Instanz anmelden, oder kolm-desktop --headless "
                            "--cookie-jar DATEI mit den Cookies des Browsers");
  // Without an address the session probe is not called at all, and the needed item stays failed.
  if (endpoint.empty()) {
    session.detail = "ohne Instanz nicht prüfbar";
  } else if (p.session) {
    Checked(session, p.session(endpoint), "gültig");
  }
  items.push_back(session);

  DoctorItem service = Item("service", "Benutzerdienst kolm-desktop-agent", false,
                            "systemctl --user enable --now kolm-desktop-agent.service");
  if (p.user_service) Probed(service, p.user_service());
  items.push_back(service);
  return items;
}

// An empty list passes; an unchecked needed item does not.
bool DoctorOk(const std::vector<DoctorItem>& items) {
  return std::none_of(items.begin(), items.end(),
                      [](const DoctorItem& it) { return it.needed && !it.ok; });
}

OrderedJson DoctorJson(const std::vector<DoctorItem>& items) {
  OrderedJson list = OrderedJson::array();
  for (const DoctorItem& it : items) {
    OrderedJson j = {{"id", it.id}, {"label", it.label}, {"ok", it.ok}, {"needed", it.needed},
                     {"detail", it.detail}};
    // A present item still carries its default fix in memory; it is dropped here so readers see a
    // fix only where there is something to mend.
    if (!it.ok && !it.fix.empty()) j["fix"] = it.fix;
    list.push_back(std::move(j));
  }
  return {{"ok", DoctorOk(items)}, {"items", std::move(list)}};
}

Result<std::vector<DoctorItem>> DoctorItemsFromJson(const Json& j) {
  std::vector<DoctorItem> items;
  // The order matters: indexing a const object with an absent key is not allowed, so contains has
  // to be asked first.
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array())
    return Error("die Antwort des Agenten ist keine Prüfliste");
  for (const Json& e : j["items"]) {
    // One bad entry rejects the whole answer; no partial list is returned.
    if (!e.is_object()) return Error("die Antwort des Agenten ist keine Prüfliste");
    DoctorItem it;
    it.id = e.value("id", "");
    it.label = e.value("label", "");
    // Absent flags read as false: such an entry shows as missing, but without needed it cannot
    // fail DoctorOk.
    it.ok = e.value("ok", false);
    it.needed = e.value("needed", false);
    it.detail = e.value("detail", "");
    it.fix = e.value("fix", "");
    items.push_back(std::move(it));
  }
  return items;
}

std::string DoctorText(const std::vector<DoctorItem>& items) {
  std::string out;
  for (const DoctorItem& it : items) {
    out += std::string(it.ok ? "✓ " : "✗ ") + it.label + ": " + it.detail + "\n";
    // Same condition as in DoctorJson, so a list that went through JSON prints the same text.
    if (!it.ok && !it.fix.empty()) out += "    → " + it.fix + "\n";
  }
  std::vector<std::string> missing;
  for (const DoctorItem& it : items)
    if (it.needed && !it.ok) missing.push_back(it.label);
  out += missing.empty() ? "Alles Nötige ist da; was sonst fehlt, fehlt nur der genannten Funktion.\n"
                         : "Es fehlt, was KOLM AI Desktop braucht: " + Join(missing, ", ") + ".\n";
  return out;
}

// Only assembles the functions; nothing is checked until RunDoctor calls them.
DoctorProbes MachineProbes() {
  DoctorProbes p;
  p.find_cli = [] { return FindCLI(); };
  p.missing_engine_modules = [] {
    std::vector<std::string> missing;
    for (const char* engine : {"sqlite", "postgres", "mysql", "mssql", "redis"}) {
      std::string name = std::string("libkolm_db_") + engine + ".so";
      // For "sqlite" the name is libkolm_db_sqlite.so. The file has to be readable, but it is not
      // loaded.
      if (::access(ModulePath(name).c_str(), R_OK) != 0) missing.push_back(name);
    }
    return missing;
  };
  // The return type is spelled out because the two returns yield an Error and a string, which
  // deduction would reject.
  p.window_module = []() -> Result<std::string> {
    // The name platform/window_module.h loads.
    std::string path = ModulePath("libkolm_platform_gtk.so");
    if (::access(path.c_str(), R_OK) != 0) return Error("fehlt: " + path);
    return path;
  };
  p.cups = CupsRunning;
  p.lpadmin = InLpadmin;
  p.find_program = OnPath;
  p.chromium = []() -> Result<std::string> {
    std::string found = FindChrome(DefaultInstallerEnv());
    if (found.empty()) return Error("kein Chromium-Browser gefunden");
    return found;
  };
  p.user_service = UserService;
  return p;
}

}  // namespace kolm::local
