// desktop.json: the current instance address, the saved instances and the sidebar flag.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolm::shell {

struct InstanceConfig {
  std::string endpoint;
  std::vector<std::string> instances;
  bool sidebar = false;

  // {"endpoint", "instances" (only when not empty), "sidebar"} in this order.
  OrderedJson ToJson() const;
  bool operator==(const InstanceConfig&) const = default;
};

// Serialises every read-modify-write of desktop.json within the process.
std::mutex& DesktopFileLock();

Result<std::string> ConfigPath();

// The file's record with the endpoint appended to the instances when missing. A missing file is
// an empty record. The caller holds DesktopFileLock().
Result<InstanceConfig> ReadInstances();

// Replaces the file atomically (folder 0700, file 0600).
Status WriteInstances(const InstanceConfig& config);

// The saved address, normalised; empty when none is saved. Takes no lock.
Result<std::string> LoadEndpoint();

// Changes whenever the file may read differently: with each write of this process (counted
// after the rename) and with any edit behind its back (modification time, size, inode).
uint64_t DesktopFileVersion();

// Removes the temporary files of writes that a killed process left behind; at start.
void RemoveLeftoverTemps();

// Makes the normalised address current and adds it to the instances.
Status SaveEndpoint(const std::string& address);

}  // namespace kolm::shell
