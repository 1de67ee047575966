#include "local/extension/extension_status.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"

namespace kolm::local {

ExtensionStatus ExtensionStatusFor(const std::string& endpoint) {
  ExtensionStatus s;
  s.state = "idle";
  s.label = "Nicht installiert";
  s.detail = "Die Extension wird aus der Desktop-App in Chrome gelegt.";
  // The program carries no extension package yet.
  s.version = "0.0.0";
  std::string e = Trim(endpoint);
  while (!e.empty() && e.back() == '/') e.pop_back();
  s.endpoint = e;
  auto dir = AppConfigDir();
  if (dir.ok()) s.path = JoinPath(dir.value(), "browser-extension");
  struct stat st;
  if (!s.path.empty() && ::stat(JoinPath(s.path, "manifest.json").c_str(), &st) == 0 &&
      !S_ISDIR(st.st_mode)) {
    // Without a signing key there is no extension id, so no browser can hold a registration.
    s.label = "Bereit";
    s.detail =
        "Die Dateien liegen bereit. Chrome übernimmt sie nach der Installation beim "
        "nächsten Start.";
  }
  return s;
}

uint64_t ExtensionStatusVersion() {
  auto dir = AppConfigDir();
  if (!dir.ok()) return 0;
  return FileVersion(JoinPath(JoinPath(dir.value(), "browser-extension"), "manifest.json"));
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
