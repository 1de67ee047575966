// Native abilities the shell lends to the local services; any of them may be absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/cookie_target.h"
#include "base/error.h"
#include "local/state/credential_store.h"

namespace kolm::platform {

struct PlatformServices {
  // Opened when the local services start, so a second launch that only hands over its arguments
  // never waits for the credential store.
  std::function<std::shared_ptr<local::CredentialStore>()> open_secrets;
  std::function<Status(bool enabled)> set_login_item;
  // Whether the login item is there now, and a version that changes with it.
  std::function<bool()> login_item_present;
  std::function<uint64_t()> login_item_version;
  CookieSource cookies;
  // Hands the instance record (compact JSON) to the native sidebar.
  std::function<void(const std::string& record)> set_instance_sidebar;
};

}  // namespace kolm::platform
