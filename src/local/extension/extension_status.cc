#include "local/extension/extension_status.h"

#include "local/extension/extension_install.h"

namespace kolm::local {

ExtensionStatus ExtensionStatusFor(const std::string& endpoint) {
  return ExtensionStatusIn(DefaultInstallerEnv(), endpoint);
}

uint64_t ExtensionStatusVersion() {
  return ExtensionStatusVersionIn(DefaultInstallerEnv());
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
