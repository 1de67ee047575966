#include "local/extension/extension_status.h"

#include "base/path_watch.h"
#include "local/extension/extension_install.h"

namespace kolm::local {

ExtensionStatus ExtensionStatusFor(const std::string& endpoint) {
  return ExtensionStatusIn(DefaultInstallerEnv(), endpoint);
}

uint64_t ExtensionStatusVersion() {
  // Asked on every state answer: inotify keeps it instead of a stat of each file.
  static PathWatches& watches = *new PathWatches;  // asked until the last thread ends
  return watches.Version(DefaultInstallerEnvKey(),
                         [] { return ExtensionStatusPaths(DefaultInstallerEnv()); });
}

OrderedJson ExtensionStatusJson(const ExtensionStatus& s) {
  OrderedJson j;
  j["version"] = s.version;
  j["endpoint"] = s.endpoint;
  j["id"] = s.id;
  j["path"] = s.path;
  j["state"] = s.state;
  j["label"] = s.label;
  j["detail"] = s.detail;
  j["browsers"] = s.browsers.empty() ? OrderedJson(nullptr) : OrderedJson(s.browsers);
  return j;
}

}  // namespace kolm::local
