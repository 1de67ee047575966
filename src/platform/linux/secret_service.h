// The Secret Service side of the credential store (libsecret and GLib), linked or, in the desktop
// program, in a module of its own that is loaded only when a session bus is there.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "local/state/credential_store.h"

namespace kolm::platform {

// With a session bus: the Secret Service store, or the memory fallback (warned) when the service
// does not answer.
std::shared_ptr<local::CredentialStore> OpenSecretService();

// The fallback is announced once per process (and module), however many stores are opened.
inline void WarnSecretFallback(const std::string& reason) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr,
                 "Schlüsselbund nicht erreichbar, Geheimnisse bleiben nur für diese Sitzung im "
                 "Speicher: %s\n",
                 reason.c_str());
    std::fflush(stderr);
  });
}

}  // namespace kolm::platform
