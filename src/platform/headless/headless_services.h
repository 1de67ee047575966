// The headless backend: no window, no display, no bus needed. Cookies come from a cookie file
// when one is given.
#pragma once

#include <string>

#include "platform/platform_services.h"

namespace kolm::platform {

PlatformServices HeadlessServices(const std::string& cookie_jar);

}  // namespace kolm::platform
