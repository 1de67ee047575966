/*
 * Finds or creates the desktop API key and clears away older ones. HubKey looks in the saved
 * record first; without a match it creates a key over the session, stores the whole record and
 * then starts pruning. Pruning runs in the background and reports back through the saved key id
 * and the pruned flag, both guarded by StateOwner::mu. Requests to the hub are made without that
 * mutex, so a slow hub does not block readers of the state.
 */
#include "local/hub/hub_key.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/task_group.h"
#include "base/text.h"
#include "local/hub/hub_http.h"
#include "local/hub/hub_json.h"
#include "local/hub/session.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

// Held while a key is looked up again and created; taken before StateOwner::mu, never inside it.
std::mutex key_creation_mu;

// Background pruning runs; never destroyed, as nothing waits for them when the process ends.
TaskGroup& Pruning() {
  static auto* group = new TaskGroup();
  return *group;
}

std::string StringMember(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Returns a copy, so the caller needs no lock afterwards. A key saved for another origin counts as
// no key, and HubKey then creates a new one.
std::optional<std::string> SavedHubKey(StateOwner& d, std::string_view address) {
  std::shared_lock lock(d.mu);
  const HubAuth& h = HubSavedOf(d.file).hub;
  if (h.api_key.empty() || !SameOrigin(h.endpoint, address)) return std::nullopt;
  return h.api_key;
}

// The saved key is looked up twice: first without key_creation_mu, so callers that have a key
// never wait for a creation, then again under it. StateOwner::mu must not be held by the caller,
// as the steps below lock it themselves.
Result<std::string> HubKey(StateOwner& d, std::string_view address,
                           const StateOwner::CookieHook& cookies) {
  std::string trimmed = TrimAddress(address);
  if (trimmed.empty()) return Error("Es ist noch keine Instanz verbunden.");
  if (auto key = SavedHubKey(d, trimmed)) {
    PruneDesktopKeysOnce(d, trimmed, cookies);
    return *key;
  }
  std::string key;
  {
    std::lock_guard<std::mutex> creating(key_creation_mu);
    // A caller that waited for the mutex finds here the key the one before it saved, and creates
    // none.
    if (auto saved = SavedHubKey(d, trimmed)) {
      key = *saved;
    } else {
      auto created = CreateSessionKey(trimmed, cookies);
      if (!created.ok()) return created.error();
      if (created->key.empty()) return Error("Der API-Token konnte nicht erzeugt werden.");
      // Taken only after the hub has answered, and held through PersistLocked, so the record and
      // its write belong together.
      std::lock_guard lock(d.mu);
      // There is one record, so a key for a new instance replaces that of the previous one.
      HubSavedOf(d.file).hub =
          HubAuth{trimmed, created->key, created->space_id, created->user_id, created->key_id};
      // A failed write keeps the new record in memory for the rest of the run: the hub holds
      // the key already, and undoing it would only make the next call create another.
      if (Status st = d.PersistLocked(); !st.ok())
        return Error("Die Einstellung konnte nicht gespeichert werden: " + st.message(),
                     ErrorCode::kNotSaved);
      key = created->key;
    }
  }
  // Both mutexes are released by now; PruneDesktopKeysOnce locks StateOwner::mu itself.
  PruneDesktopKeysOnce(d, trimmed, cookies);
  return key;
}

// Needs two requests: me.get names the space, and createApiKey makes the key in it. The contents
// of the answers decide, not their status codes, which only go into the error texts.
Result<CreatedKey> CreateSessionKey(std::string_view address, const StateOwner::CookieHook& cookies) {
  auto cookie = SessionCookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  auto me = SessionDo(address, *cookie, "GET",
                      QueryPath("/api/trpc/me.get", Json{{"json", nullptr}}), std::nullopt);
  if (!me.ok()) return me.error();
  Json who = ParseAnswer(me->body);
  CreatedKey out;
  // The first non-empty id wins: the space object's in either answer shape, then personalSpaceId
  // in either shape.
  out.space_id = FirstString(who, {{"result", "data", "json", "space", "id"},
                                   {"result", "data", "space", "id"},
                                   {"result", "data", "json", "personalSpaceId"},
                                   {"result", "data", "personalSpaceId"}});
  out.user_id = ProcedureString(who, {"id"});
  // An answer without a space id counts as not signed in, such as a 401 with only an error body. A
  // missing user id is accepted.
  if (out.space_id.empty())
    return Error("die Anmeldung wurde nicht erkannt (" + std::to_string(me->status) + ")");

  OrderedJson input = {{"name", kDesktopKeyName}, {"spaceId", out.space_id}};
  auto made =
      SessionDo(address, *cookie, "POST", "/api/trpc/space.api.createApiKey", DumpCompact(input));
  if (!made.ok()) return made.error();
  Json answer = ParseAnswer(made->body);
  out.key = ProcedureString(answer, {"key"});
  out.key_id = ProcedureString(answer, {"id"});
  if (!out.key.empty()) return out;
  // The hub's own message is preferred; failing that, the trimmed raw body. Either is cut to 240
  // bytes, so an HTML error page cannot flood the text.
  std::string message = HubErrorMessage(answer);
  if (message.empty()) message = Trim(made->body);
  message = message.substr(0, std::min<size_t>(message.size(), 240));
  return Error("der API-Token konnte nicht erzeugt werden (" + std::to_string(made->status) +
               "): " + message);
}

std::vector<DesktopKeyRow> DesktopKeyRows(std::string_view answer) {
  std::vector<DesktopKeyRow> rows;
  for (const Json& row : SpaceRows(answer)) {
    if (!row.is_object()) continue;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string() ||
        name->get_ref<const std::string&>() != kDesktopKeyName)
      continue;
    // A missing or non-string id or createdAt becomes empty; the row still counts.
    rows.push_back({StringMember(row, "id"), kDesktopKeyName, StringMember(row, "createdAt")});
  }
  // Compares the dates as text, which follows time for ISO dates of one form. Rows without a date
  // come first, and equal dates keep the order of the answer, so the last row is the latest.
  std::stable_sort(rows.begin(), rows.end(), [](const DesktopKeyRow& a, const DesktopKeyRow& b) {
    return a.created_at < b.created_at;
  });
  return rows;
}

Result<std::string> PruneDesktopKeys(std::string_view address, const StateOwner::CookieHook& cookies,
                                     std::string_view space_id, std::string_view keep_id) {
  auto cookie = SessionCookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  if (IsBlank(space_id)) return Error("Der Space für den API-Token fehlt.");
  Json input = {{"spaceId", space_id}};
  std::vector<DesktopKeyRow> rows;
  // The plain input is tried first, then the same input wrapped in "json", but only if the first
  // brought no desktop keys.
  for (const Json& in : {input, Json{{"json", input}}}) {
    auto listed = SessionDo(address, *cookie, "GET",
                            QueryPath("/api/trpc/space.api.getApiKeys", in), std::nullopt);
    if (!listed.ok()) return listed.error();
    rows = DesktopKeyRows(listed->body);
    if (!rows.empty()) break;
  }
  std::string keep(keep_id);
  // Without a known id the latest key stays: of keys created on the 1st, 2nd and 3rd, the one of
  // the 3rd. With no rows the result is empty, which is no error.
  if (keep.empty() && !rows.empty()) keep = rows.back().id;
  for (const DesktopKeyRow& row : rows) {
    // A row without an id cannot be named in a deletion.
    if (row.id.empty() || row.id == keep) continue;
    // A deletion that fails is tried again at the next run; the others go on.
    (void)SessionDo(address, *cookie, "POST", "/api/trpc/space.api.deleteApiKey",
                    DumpCompact(Json{{"id", row.id}}));
  }
  return keep;
}

void PruneDesktopKeysOnce(StateOwner& d, std::string_view address,
                          const StateOwner::CookieHook& cookies) {
  std::string space_id, key_id;
  {
    std::lock_guard lock(d.mu);
    if (HubOf(d).pruned) return;
    // Set before the run starts and under the same lock as the check, so callers at the same
    // moment start just one run.
    HubOf(d).pruned = true;
    space_id = HubSavedOf(d.file).hub.space_id;
    key_id = HubSavedOf(d.file).hub.key_id;
  }
  // The address is copied because the caller's string may be gone before the run ends; d is held
  // by reference, so the StateOwner must outlive the run.
  Status started = Pruning().Start([&d, address = std::string(address), cookies, space_id, key_id] {
    auto kept = PruneDesktopKeys(address, cookies, space_id, key_id);
    {
      std::lock_guard lock(d.mu);
      if (!kept.ok()) {
        HubOf(d).pruned = false;  // the next HubKey call tries again
      } else if (!kept->empty() && HubSavedOf(d.file).hub.key_id.empty() &&
                 SameOrigin(HubSavedOf(d.file).hub.endpoint, address)) {
        HubSavedOf(d.file).hub.key_id = *kept;
        (void)d.PersistLocked();
      }
    }
  });
  // The task did not start, so it cannot reset the flag itself.
  if (!started.ok()) {
    std::lock_guard lock(d.mu);
    HubOf(d).pruned = false;  // the next HubKey call tries again
  }
}

void WaitForPruning() {
  Pruning().Wait();
}

Status ApplyHub(Server& server, std::string* hub_url, std::string* api_key) {
  // Passed on as the shell gave it: the tool normalises it itself.
  std::string address = server.ShellEndpoint();
  // HubKey trims only its own copy, so hub_url may keep a trailing "/" that the saved endpoint
  // lacks.
  auto key = HubKey(server.state_owner(), address, server.state_owner().cookies());
  if (!key.ok()) return key.error();
  *hub_url = address;
  *api_key = key.value();
  return Status::Ok();
}

}  // namespace kolm::local
