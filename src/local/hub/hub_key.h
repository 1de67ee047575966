// The application's own API key on the hub: created once per instance from the session
// cookies, kept in the state file, and older desktop keys pruned once per run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/hub/hub_state.h"

namespace kolm::local {

class Server;

constexpr char kDesktopKeyName[] = "KOLM AI Desktop";

struct CreatedKey {
  std::string key, space_id, user_id, key_id;
};

struct DesktopKeyRow {
  std::string id, name, created_at;
};

// The key for the instance at address: the saved one when it belongs to that instance, else a
// new one created on the hub (two callers at once create one key between them).
Result<std::string> HubKey(StateOwner& d, std::string_view address,
                           const StateOwner::CookieHook& cookies);
// The saved key when it belongs to address.
std::optional<std::string> SavedHubKey(StateOwner& d, std::string_view address);
// Creates a key named kDesktopKeyName in the user's personal space.
Result<CreatedKey> CreateSessionKey(std::string_view address, const StateOwner::CookieHook& cookies);
// Starts one pruning run in the background unless one is under way or has succeeded.
void PruneDesktopKeysOnce(StateOwner& d, std::string_view address,
                          const StateOwner::CookieHook& cookies);
// Deletes the desktop keys of the space but the one kept (keep_id, else the latest); the id kept.
Result<std::string> PruneDesktopKeys(std::string_view address, const StateOwner::CookieHook& cookies,
                                     std::string_view space_id, std::string_view keep_id);
// The desktop keys of a getApiKeys answer, oldest first.
std::vector<DesktopKeyRow> DesktopKeyRows(std::string_view answer);
// Waits until every pruning run started so far has ended; for tests and orderly ends.
void WaitForPruning();

// The endpoint hook's address and its key, for the tunnel and sandbox starts; the outputs stay
// as they were on failure.
Status ApplyHub(Server& server, std::string* hub_url, std::string* api_key);

}  // namespace kolm::local
