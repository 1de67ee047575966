/*
 * Reads and writes desktop.json, which holds the chosen endpoint, the known instances and the
 * sidebar flag. Reading goes through an ownership check and a tolerant parse in which a missing
 * file counts as an empty object; writing replaces the file through a temporary one and raises a
 * counter. DesktopFileVersion mixes that counter with a file watch, so changes from inside and
 * outside the process both show. ReadInstances and WriteInstances take no lock: a caller that
 * reads, changes and writes must hold DesktopFileLock throughout, as SaveEndpoint does.
 */
#include "shell/desktop_file.h"

#include <algorithm>
#include <atomic>

#include "base/files.h"
#include "base/path_watch.h"
#include "base/text.h"
#include "shell/endpoint.h"

namespace kolm::shell {
namespace {

// Shared by the writer and RemoveLeftoverTemps; if the two differed, leftovers would no longer be
// found.
const char kTempPrefix[] = ".desktop-";

std::atomic<uint64_t> writes{0};

// The folder and the file must be the user's own: a planted one would choose the hub.
Status OwnSettings(const std::string& path) {
  if (Status s = CheckOwnSettings(DirName(path), true); !s.ok()) return s;
  return CheckOwnSettings(path, false);
}

Result<Json> ParseFile(const std::string& path, bool* missing) {
  if (Status own = OwnSettings(path); !own.ok()) return own.error();
  auto read = ReadWholeFile(path);
  if (!read.ok()) return read.error();
  *missing = read->missing;
  if (read->missing) return Json::object();
  // The false turns exceptions off, so bad input arrives as a discarded value and is reported
  // below.
  Json j = Json::parse(read->contents, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("desktop.json ist kein gültiges JSON");
  return j;
}

// Reads a member with the decoding rules of all saved files: absent or null keeps the default,
// a value of another type fails.
template <class T>
bool Member(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    *out = it->get<T>();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

OrderedJson InstanceConfig::ToJson() const {
  OrderedJson j;
  j["endpoint"] = endpoint;
  // An empty list is left out, not written as [].
  if (!instances.empty()) j["instances"] = instances;
  j["sidebar"] = sidebar;
  return j;
}

std::mutex& DesktopFileLock() {
  static std::mutex mu;
  return mu;
}

Result<std::string> ConfigPath() {
  auto dir = AppConfigDir();
  if (!dir.ok()) return dir.error();
  return JoinPath(dir.value(), "desktop.json");
}

Result<InstanceConfig> ReadInstances() {
  auto path = ConfigPath();
  if (!path.ok()) return path.error();
  bool missing = false;
  auto j = ParseFile(path.value(), &missing);
  if (!j.ok()) return j.error();
  InstanceConfig c;
  if (!Member(*j, "endpoint", &c.endpoint) || !Member(*j, "instances", &c.instances) ||
      !Member(*j, "sidebar", &c.sidebar))
    return Error("desktop.json ist kein gültiges JSON");
  if (!c.endpoint.empty() &&
      std::find(c.instances.begin(), c.instances.end(), c.endpoint) == c.instances.end())
    c.instances.push_back(c.endpoint);
  return c;
}

Status WriteInstances(const InstanceConfig& config) {
  auto path = ConfigPath();
  if (!path.ok()) return path.error();
  std::string dir = DirName(path.value());
  if (Status own = OwnSettings(path.value()); !own.ok()) return own;
  if (Status s = MakeDirs(dir, 0700); !s.ok()) return s;
  Status st = ReplaceFile(path.value(), DumpFile(config.ToJson()), kTempPrefix);
  // Counted even if the replacement failed; a needless version change costs a fresh read, a missed
  // one would leave stale state.
  writes.fetch_add(1, std::memory_order_release);
  return st;
}

uint64_t DesktopFileVersion() {
  // Asked on every state answer: inotify keeps it instead of a stat of the file.
  static PathWatches& watches = *new PathWatches;  // asked until the last thread ends
  uint64_t v = writes.load(std::memory_order_acquire);
  auto path = ConfigPath();
  if (!path.ok()) return v;
  return MixVersion(
      v, watches.Version(path.value(), [&] { return std::vector<std::string>{path.value()}; }));
}

void RemoveLeftoverTemps() {
  auto path = ConfigPath();
  if (path.ok()) RemoveStaleTempFiles(DirName(path.value()), kTempPrefix);
}

Result<std::string> LoadEndpoint() {
  auto path = ConfigPath();
  if (!path.ok()) return path.error();
  bool missing = false;
  auto j = ParseFile(path.value(), &missing);
  if (!j.ok()) return j.error();
  std::string endpoint;
  // Looks at this member alone, so a malformed instances list does not block the launch address.
  if (!Member(*j, "endpoint", &endpoint)) return Error("desktop.json ist kein gültiges JSON");
  if (IsBlank(endpoint)) return std::string();
  return Normalize(endpoint);
}

Status SaveEndpoint(const std::string& address) {
  // Held from read to write, or a parallel change could be lost.
  std::lock_guard<std::mutex> lock(DesktopFileLock());
  auto c = ReadInstances();
  if (!c.ok()) return c.error();
  c->endpoint = address;
  if (std::find(c->instances.begin(), c->instances.end(), address) == c->instances.end())
    c->instances.push_back(address);
  return WriteInstances(c.value());
}

}  // namespace kolm::shell
