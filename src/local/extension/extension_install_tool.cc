// Runs one install for the browser tests: kolm-extension-install ENDPOINT; prints the status.
#include <cstdio>

#include "local/extension/extension_install.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kolm-extension-install ENDPOINT\n");
    return 2;
  }
  auto done = kolm::local::InstallExtension(kolm::local::DefaultInstallerEnv(), argv[1]);
  if (!done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", kolm::DumpCompact(kolm::local::ExtensionStatusJson(*done)).c_str());
  return 0;
}
