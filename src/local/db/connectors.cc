// Connectors: a child of the companion tool per tested profile that serves the database to the
// hub's assistant. It counts as up once it has lived for 900 ms; a watcher records its later end,
// unless the profile has meanwhile got another connector or none.
#include <condition_variable>
#include <optional>

#include "base/text.h"
#include "local/db/databases.h"
#include "local/db/profiles.h"
#include "local/tools/supervision.h"

namespace kolm::local {
namespace {

constexpr auto kComeUp = std::chrono::milliseconds(900);

// Receives the process's end exactly once.
class EndSlot {
 public:
  void Put(std::string end) {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = std::move(end);
    cv_.notify_all();
  }
  std::optional<std::string> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return end_.has_value(); });
    return end_;
  }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return end_.has_value(); });
    return *end_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> end_;
};

std::string Reason(Connector& c, const std::string& end) {
  std::string err = Trim(c.Stderr());
  return err.empty() ? end : err;
}

}  // namespace

Databases::~Databases() {
  WaitForBackground();
}

void Databases::WaitForBackground() {
  background_.Wait();
}

Status Databases::AttachMCP(const std::string& hub, const std::string& key, const Profile& p) {
  std::string address = TrimAddress(hub);
  if (address.empty() || IsBlank(key))
    return Error(
        "Die Datenbank ist erreichbar, der Assistent sieht sie noch nicht. Bitte in der Instanz "
        "angemeldet sein.");
  if (!deps_.find_cli || !deps_.start_connector)
    return Error("der MCP-Server startet nicht: kein Start für Hilfsprogramme eingerichtet");
  auto path = deps_.find_cli();
  if (!path.ok()) return path.error();
  auto command = ConnectorArgs(p);
  if (!command.ok()) return command.error();
  StopMCP(p.id);
  {
    std::shared_lock lock(dir_.mu);
    if (ToolsOf(dir_).ending) return Error(kEndingMessage);
  }

  std::vector<std::string> args = {"--url", address, "mcp", "kolm"};
  args.insert(args.end(), command->args.begin(), command->args.end());
  command->secrets["api-key"] = key;
  auto started = deps_.start_connector(*path, args, command->secrets);
  if (!started.ok()) return started.error().Wrap("der MCP-Server startet nicht");
  std::shared_ptr<Connector> proc = std::move(started).value();
  auto slot = std::make_shared<EndSlot>();
  if (Status st = background_.Start([proc, slot] { slot->Put(proc->Wait()); }); !st.ok()) {
    proc->Kill();
    return st.error().Wrap("der MCP-Server startet nicht");
  }

  if (auto end = slot->WaitFor(kComeUp)) {
    std::string reason = Reason(*proc, *end);
    if (reason.empty()) reason = "Der MCP-Server ist sofort beendet.";
    return Error("die Datenbank ist erreichbar, der Assistent aber nicht: " +
                 reason.substr(0, 300));
  }

  std::shared_ptr<Connector> replaced;
  bool recorded = false;
  bool ending = false;
  {
    std::lock_guard lock(dir_.mu);
    ending = ToolsOf(dir_).ending;
    auto live = DbOf(dir_).live.find(p.id);
    // Once the application ends, the stop of all children may have passed this one by.
    if (!ending && live != DbOf(dir_).live.end()) {
      replaced = std::exchange(live->second.mcp, proc);
      std::string& detail = live->second.detail;
      detail = detail.empty() ? "MCP aktiv" : detail + " · MCP aktiv";
      recorded = true;
    }
    DbOf(dir_).failed.erase(p.id);
  }
  // Only one connector runs per profile. One that no record holds could never be stopped.
  if (replaced && replaced != proc) replaced->Kill();
  if (ending) {
    proc->Kill();
    return Error(kEndingMessage);
  }
  if (!recorded) {
    proc->Kill();
    return Status::Ok();
  }

  Status watched = background_.Start([this, id = p.id, proc, slot] {
    std::string end = slot->Wait();
    std::lock_guard lock(dir_.mu);
    auto live = DbOf(dir_).live.find(id);
    if (live == DbOf(dir_).live.end() || live->second.mcp != proc) return;
    live->second.mcp.reset();
    DbOf(dir_).failed[id] =
        "Der MCP-Server für den Assistenten ist beendet: " + Reason(*proc, end).substr(0, 240);
  });
  // Unwatched, its end would go unnoticed: it is stopped instead.
  if (!watched.ok()) {
    StopMCP(p.id);
    return watched.error().Wrap("der MCP-Server startet nicht");
  }
  return Status::Ok();
}

void Databases::StopMCP(const std::string& id) {
  std::shared_ptr<Connector> proc;
  {
    std::lock_guard lock(dir_.mu);
    auto live = DbOf(dir_).live.find(id);
    if (live != DbOf(dir_).live.end()) proc = std::move(live->second.mcp);
  }
  if (proc) proc->Kill();
}

}  // namespace kolm::local
