// The state snapshot: one picture of all local services for the settings page.
#include <set>

#include "base/text.h"
#include "local/extension/extension_status.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

OrderedJson PublicProfile(const Profile& p, const LiveConn* live, const std::string* failure) {
  OrderedJson j = {{"id", p.id},
                   {"name", p.name},
                   {"engine", p.engine},
                   {"host", p.host},
                   {"port", p.port},
                   {"user", p.user},
                   {"database", p.database},
                   {"sslMode", p.ssl_mode},
                   {"encrypt", p.encrypt},
                   {"path", p.path},
                   {"url", p.url},
                   {"db", p.db},
                   {"hasPassword", !p.password.empty()},
                   {"hasApiKey", !p.api_key.empty()},
                   {"connected", live != nullptr}};
  bool has_failure = failure && !IsBlank(*failure);
  if (live && !has_failure) {
    j["state"] = "ok";
    j["label"] = "Status in Ordnung";
    j["detail"] = live->detail;
  } else if (has_failure) {
    j["state"] = "failed";
    j["label"] = "Status fehlgeschlagen";
    j["detail"] = *failure;
  } else {
    j["state"] = "idle";
    j["label"] = "Nicht verbunden";
    j["detail"] = "";
  }
  return j;
}

}  // namespace

Server::OutsideState Server::ReadOutsideState() {
  OutsideState o;
  o.endpoint = hooks_.endpoint ? hooks_.endpoint() : std::string();
  o.shell = hooks_.shell_status ? OrderedJson(hooks_.shell_status()) : OrderedJson::object();
  o.extension = ExtensionStatusJson(ExtensionStatusFor(o.endpoint));
  return o;
}

OrderedJson Server::SnapshotLocked(const OutsideState& outside) {
  Director& d = *dir_;
  OrderedJson s = OrderedJson::object();

  OrderedJson profiles = OrderedJson::object();
  for (const auto& [key, p] : d.file.profiles) {
    auto live = d.live.find(key);
    auto failed = d.failed.find(key);
    profiles[key] = PublicProfile(p, live == d.live.end() ? nullptr : &live->second,
                                  failed == d.failed.end() ? nullptr : &failed->second);
  }
  s["profiles"] = std::move(profiles);

  const std::string& endpoint = outside.endpoint;
  s["endpoint"] = endpoint;

  // Filled by the tools' snapshot part; the members keep their place.
  s["tunnels"] = OrderedJson::array();
  s["sandbox"] = OrderedJson::object();
  s["printers"] = OrderedJson::array();

  std::set<std::string> dismissed(d.dismissed.begin(), d.dismissed.end());
  std::set<std::string> taken;
  OrderedJson jobs = OrderedJson::array();
  for (const auto& j : d.jobs) {
    if (dismissed.count(j.id)) continue;
    taken.insert(j.id);
    jobs.push_back(PrintJobJson(j));
  }
  for (const auto& j : d.cups_jobs) {
    if (dismissed.count(j.id) || taken.count(j.id)) continue;
    jobs.push_back(PrintJobJson(j));
  }
  s["printJobs"] = std::move(jobs);

  OrderedJson folders = OrderedJson::array();
  for (const auto& f : d.file.folders) folders.push_back(FolderLinkJson(f));
  s["folders"] = std::move(folders);

  s["launchAtLogin"] = d.file.LaunchOn();
  s["notify"] = d.file.NotifyOn();
  s["webMenus"] = d.file.WebMenusOn();
  s["shell"] = outside.shell;
  s["launchNote"] = launch_note_;
  s["extension"] = outside.extension;

  if (d.spaces) {
    OrderedJson spaces = OrderedJson::array();
    for (const auto& sp : *d.spaces) spaces.push_back({{"id", sp.id}, {"name", sp.name}});
    s["spaces"] = std::move(spaces);
  } else {
    s["spaces"] = OrderedJson(nullptr);
  }
  OrderedJson shortcut = ShortcutJson(d.file.shortcut);
  shortcut["label"] = d.file.shortcut.Label();
  s["shortcut"] = std::move(shortcut);
  for (const auto& part : snapshot_parts_) part(d, outside, s);
  return s;
}

void Server::AddSnapshotPart(SnapshotPart part) {
  snapshot_parts_.push_back(std::move(part));
}

ApiResponse Server::SnapshotResponse() {
  OutsideState outside = ReadOutsideState();
  OrderedJson snapshot;
  {
    std::lock_guard<std::mutex> lock(dir_->mu);
    snapshot = SnapshotLocked(outside);
  }
  return WriteJSON(200, snapshot);
}

}  // namespace kolm::local
