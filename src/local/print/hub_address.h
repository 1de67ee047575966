// The instance address as documents and files are filed to it.
#pragma once

#include <string>

#include "base/error.h"
#include "local/state/state_owner.h"

namespace kolm::local {

// The host the cookie source is asked for; "https://" is assumed when the scheme is missing.
Result<std::string> AddressHost(const std::string& address);
// The cookie header for the address: the state owner's cookie source for its host, or empty
// when there is no source, no address or no host.
std::string CookieHeader(const StateOwner& d, const std::string& address);

}  // namespace kolm::local
