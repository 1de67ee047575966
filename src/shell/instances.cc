/*
 * Answers and changes the saved instance record. UpdateInstances holds the desktop-file lock from
 * its read to its write, so changes within the process cannot overwrite each other, and a refused
 * change returns before the write.
 */
#include "shell/instances.h"

#include <algorithm>
#include <mutex>

#include "shell/endpoint.h"

namespace kolm::shell {

Result<InstanceConfig> InstanceState() {
  std::lock_guard<std::mutex> lock(DesktopFileLock());
  return ReadInstances();
}

Result<InstanceConfig> UpdateInstances(const std::string& action, const std::string& address,
                                       bool enabled) {
  std::lock_guard<std::mutex> lock(DesktopFileLock());
  auto read = ReadInstances();
  if (!read.ok()) return read.error();
  InstanceConfig c = std::move(read).value();
  auto& list = c.instances;
  auto listed = [&](const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };

  if (action == "add" || action == "remove" || action == "switch") {
    auto n = Normalize(address);
    if (!n.ok()) return n.error();
    const std::string& a = n.value();
    if (action == "add") {
      if (!listed(a)) list.push_back(a);
    } else if (action == "remove") {
      // Removing it would not last: the next read appends a missing endpoint again.
      if (a == c.endpoint) return Error("Die aktive Instanz kann nicht entfernt werden.");
      list.erase(std::remove(list.begin(), list.end(), a), list.end());
    } else {
      if (!listed(a)) return Error("Die Instanz ist nicht gespeichert.");
      c.endpoint = a;
    }
  } else if (action == "sidebar") {
    c.sidebar = enabled;
  } else {
    return Error("Unbekannte Aktion");
  }
  if (Status s = WriteInstances(c); !s.ok()) return s.error();
  return c;
}

}  // namespace kolm::shell
