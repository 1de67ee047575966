// The user's hub spaces, offered for filing printed documents and folder files.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "local/hub/hub_state.h"

namespace kolm::local {

Result<std::vector<SpaceOption>> ListSpaces(std::string_view address,
                                            const StateOwner::CookieHook& cookies);
// The spaces of a space.mySpaces answer; fails as ListSpaces does on an answer without usable rows.
Result<std::vector<SpaceOption>> SpacesFromAnswer(long status, std::string_view answer);

}  // namespace kolm::local
