/*
 * Tests database profiles against their servers and records the outcome in the state owner: live
 * holds the connections that are up, failed the error texts, and touched the ids that a save, a
 * disconnect or a removal has dealt with. Probe picks the test by engine and returns a record that
 * is not stored yet; Connect stores it at once, while ReconnectSaved collects results and applies
 * them in batches. The methods change these maps under the owner's mu, but test, close and start
 * connectors outside it, because those steps can take seconds. That gap is why ReconnectSaved
 * looks at touched again before it stores a result.
 */
#include "local/db/databases.h"

#include <charconv>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "db/http_health.h"
#include "db/redis_conn.h"
#include "db/sql.h"
#include "local/db/connector.h"
#include "local/db/profiles.h"
#include "local/tools/tools_state.h"

namespace kolm::local {
namespace {

constexpr std::chrono::seconds kTestBound(8);
// In UTF-8 each bullet takes three bytes, so sizeof kMask - 1 is 12, the distance Scrub has to
// skip.
constexpr char kMask[] = "••••";
constexpr char kNoLink[] = "keine Verbindung: ";

// Closes what a live record holds; called after the state owner's lock is released, because
// closing may talk to the server.
void Close(LiveConn& old) {
  // The connector is killed before the record lets go of its handles. An empty record passes
  // through without effect, so callers need not check whether they took anything out.
  if (old.mcp) old.mcp->Kill();
  old = LiveConn();
}

std::optional<int> ParseInt(const std::string& s) {
  int v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts a minus sign but no plus sign, so the plus is skipped here: "+5" gives 5.
  if (b != e && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, v);
  // The whole text must be the number: "", "+", "12a" and values too large for an int all give
  // nullopt.
  if (b == e || ec != std::errc() || end != e) return std::nullopt;
  return v;
}

}  // namespace

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret matches at every position, so the loop below would insert masks without end.
    if (secret.empty()) continue;
    // The search goes on behind the inserted mask, so a secret that itself occurs in the mask
    // cannot be found again forever. With "abc" in "pw=abc abc", the hit at 3 is replaced and the
    // next search starts at 15.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + sizeof kMask - 1)) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

std::string VersionLine(std::string_view text) {
  std::string_view line = TrimView(text);
  line = TrimView(line.substr(0, line.find('\n')));
  return std::string(line.substr(0, 80));
}

// A failed query is no error for the caller: ProbeSQL then shows "verbunden" instead of a version.
std::string SqlVersion(Context ctx, db::SqlHandle& handle) {
  auto v = handle.Version(ctx);
  return v.ok() ? VersionLine(*v) : std::string();
}

Databases::Databases(StateOwner& dir, DatabaseDeps deps) : dir_(dir), deps_(std::move(deps)) {
  std::lock_guard lock(dir_.mu);
  // The flag belongs to the state owner, not to this object, so a second Databases on the same
  // owner adds no second hook.
  if (std::exchange(DbOf(dir_).ends_with_tools, true)) return;
  // Connectors end on the kill signal; their watchers find them still recorded and say so,
  // which nobody reads any more.
  ToolsOf(dir_).also_ending.push_back([&d = dir_] {
    // The hook captures the state owner rather than this object. Both closures share copies of the
    // connector pointers, so Kill and Wait reach the same connectors even if live changes in
    // between.
    std::vector<std::shared_ptr<Connector>> connectors;
    for (auto& [id, live] : DbOf(d).live)
      if (live.mcp) connectors.push_back(live.mcp);
    return ToolsState::Ending{[connectors] {
                                for (const auto& c : connectors) c->Kill();
                              },
                              [connectors] {
                                for (const auto& c : connectors) c->Wait();
                              }};
  });
}

void AnnotateProfile(StateOwner& d, const std::string& profile_id, const std::string& text) {
  std::lock_guard lock(d.mu);
  AnnotateProfileLocked(d, profile_id, text);
}

// The caller must hold d.mu; AnnotateProfile is the variant for callers that don't.
void AnnotateProfileLocked(StateOwner& d, const std::string& profile_id, const std::string& text) {
  DbState& db = DbOf(d);
  auto it = db.live.find(profile_id);
  if (it != db.live.end()) {
    // A live profile keeps its detail and gets the note behind it, such as "pong · note". Without
    // a live record the note replaces any earlier failure text.
    it->second.detail = it->second.detail.empty() ? text : it->second.detail + " · " + text;
  } else {
    db.failed[profile_id] = text;
  }
}

void Databases::StoreLive(const std::string& id, LiveConn conn) {
  LiveConn old;
  {
    std::lock_guard lock(dir_.mu);
    // For a new id this creates an empty record, and Close has nothing to do. For a known id the
    // old connector is killed too, and the new record has none until AttachMCP runs.
    auto& slot = DbOf(dir_).live[id];
    old = std::move(slot);
    slot = std::move(conn);
  }
  Close(old);
}

Result<LiveConn> Databases::Probe(Context ctx, const Profile& p) {
  if (p.engine == "redis") return ProbeRedis(ctx, p);
  if (p.engine == "supabase") return ProbeSupabase(ctx, p);
  // Every other engine name lands here, unknown ones included; only SaveAndConnect checks the name
  // beforehand.
  return ProbeSQL(ctx, p);
}

Result<std::string> Databases::Connect(Context ctx, const Profile& p) {
  auto live = Probe(ctx, p);
  // A failed test stores nothing, so a live record from an earlier connect stays in place.
  if (!live.ok()) return live.error();
  std::string detail = live->detail;
  StoreLive(p.id, std::move(live).value());
  return detail;
}

Result<LiveConn> Databases::ProbeSQL(Context ctx, const Profile& p) {
  auto params = SqlParams(p);
  if (!params.ok()) return params.error();
  // The driver's own reason is not shown: it may quote the settings, password included. An
  // engine that is not there says so; that text holds no settings.
  if (Status check = db::CheckParams(*params); !check.ok())
    return check.error().code() == ErrorCode::kUnavailable
               ? Error(kNoLink + check.error().message(), ErrorCode::kUnavailable)
               : Error("die Datenbank lässt sich nicht öffnen");
  auto handle = std::make_shared<db::SqlHandle>(std::move(params).value());
  // Ping and version query share this one deadline: if the ping takes 5 of the 8 seconds, 3 are
  // left for the version. An earlier deadline of the caller wins.
  db::Deadline deadline = db::Earlier(ctx, db::Clock::now() + kTestBound);
  if (Status ping = handle->Ping(deadline); !ping.ok())
    return Error(kNoLink + Scrub(ping.message(), {p.password, p.api_key}));
  std::string version = SqlVersion(deadline, *handle);
  return LiveConn{.db = std::move(handle), .detail = version.empty() ? "verbunden" : version};
}

Result<LiveConn> Databases::ProbeRedis(Context ctx, const Profile& saved) {
  // The defaults go into a copy, so the saved profile keeps its blank fields.
  Profile p = WithDefaults(saved);
  auto number = ParseInt(p.db);
  if (!number) return Error("die Redis-Datenbanknummer ist ungültig");
  auto port = ParseInt(p.port);
  // The message quotes the port as it was typed, so it is scrubbed in case the password ended up
  // in that field.
  if (!port || *port < 0 || *port > 65535)
    return Error(kNoLink + Scrub("ungültiger Port " + p.port, {p.password}));
  db::Deadline deadline = db::Earlier(ctx, db::Clock::now() + kTestBound);
  db::RedisParams params{p.host, *port, p.password, *number, kTestBound};
  auto conn = db::RedisConn::Open(params, deadline);
  if (!conn.ok()) return Error(kNoLink + Scrub(conn.error().message(), {p.password}));
  std::shared_ptr<db::RedisConn> client = std::move(conn).value();
  if (auto pong = client->Command({"PING"}, deadline); !pong.ok())
    return Error(kNoLink + Scrub(pong.error().message(), {p.password}));
  return LiveConn{.redis = std::move(client), .detail = "pong"};
}

Result<LiveConn> Databases::ProbeSupabase(Context ctx, const Profile& p) {
  std::string url = TrimAddress(p.url);
  if (url.empty() || p.api_key.empty()) return Error("URL und API-Key werden gebraucht");
  db::Deadline deadline = db::Earlier(ctx, db::Clock::now() + kTestBound);
  db::HttpStatus r = db::HttpGetStatus(
      url + "/auth/v1/health", {{"apikey", p.api_key}, {"Authorization", "Bearer " + p.api_key}},
      deadline);
  if (r.bad_address) return Error("die Supabase-Adresse ist ungültig");
  if (!r.error.empty()) return Error(kNoLink + Scrub(r.error, {p.api_key}));
  // Redirects count as failures as well: a 301 is reported with its status.
  if (r.status >= 300) return Error("Supabase antwortet mit Status " + std::to_string(r.status));
  // There is no connection to hold here; the entry in live with its detail alone marks the profile
  // as up.
  return LiveConn{.detail = "erreichbar"};
}

Result<std::string> Databases::SaveAndConnect(Context ctx, Profile& p) {
  if (!IsKnownEngine(p.engine)) return Error("diese Datenbank ist nicht bekannt");
  if (IsBlank(p.id)) p.id = NewID();
  if (IsBlank(p.name)) p.name = p.engine;
  {
    std::lock_guard lock(dir_.mu);
    auto saved = DbSavedOf(dir_.file).profiles.find(p.id);
    if (saved != DbSavedOf(dir_.file).profiles.end()) {
      // Since p is the caller's object, the secrets filled in here are used by the test below and
      // are visible to the caller afterwards.
      if (p.password.empty()) p.password = saved->second.password;
      if (p.api_key.empty()) p.api_key = saved->second.api_key;
    }
    auto& profiles = DbSavedOf(dir_.file).profiles;
    std::optional<Profile> before;
    // The copy must be taken before the assignment below, which overwrites the very entry that
    // saved points to.
    if (saved != profiles.end()) before = saved->second;
    profiles[p.id] = p;
    Status written = dir_.PersistOrUndoLocked([&](const SavedFile&) {
      if (before)
        profiles[p.id] = *before;
      else
        profiles.erase(p.id);
    });
    if (!written.ok()) return written.error();
    // Marked before the lock is released for the test, so that a ReconnectSaved running meanwhile
    // leaves this profile alone.
    DbOf(dir_).touched.insert(p.id);
  }
  // Runs without the lock, which StoreLive takes itself. The profile is already written, so it
  // stays saved even when the test fails.
  auto detail = Connect(ctx, p);
  std::lock_guard lock(dir_.mu);
  if (detail.ok()) {
    DbOf(dir_).failed.erase(p.id);
  } else {
    DbOf(dir_).failed[p.id] = detail.error().message();
  }
  return detail;
}

void Databases::Disconnect(const std::string& id) {
  if (IsBlank(id)) return;
  LiveConn old;
  {
    std::lock_guard lock(dir_.mu);
    auto it = DbOf(dir_).live.find(id);
    if (it != DbOf(dir_).live.end()) {
      old = std::move(it->second);
      DbOf(dir_).live.erase(it);
    }
    DbOf(dir_).failed.erase(id);
    // Marked even when nothing was live: a test of ReconnectSaved still under way would otherwise
    // bring the connection back.
    DbOf(dir_).touched.insert(id);
  }
  Close(old);
}

Status Databases::Remove(const std::string& id) {
  Profile removed;
  StateOwner::SaveTicket saved;
  {
    std::lock_guard lock(dir_.mu);
    auto& profiles = DbSavedOf(dir_.file).profiles;
    auto it = profiles.find(id);
    if (it == profiles.end()) return Error("diese Verbindung ist nicht bekannt", ErrorCode::kInvalidInput);
    removed = std::move(it->second);
    profiles.erase(it);
    DbOf(dir_).touched.insert(id);
    // The save is queued under the lock but awaited outside it, so other users of the state are
    // not held up by the write.
    saved = dir_.QueueSaveLocked();
  }
  if (Status st = dir_.AwaitSave(std::move(saved)); !st.ok()) {
    std::lock_guard lock(dir_.mu);
    // A profile saved under the same id meanwhile is newer than the one put back.
    DbSavedOf(dir_.file).profiles.try_emplace(id, std::move(removed));
    return st;
  }
  // Reached only after a successful write, so a failed removal leaves connector and connection
  // running.
  StopMCP(id);
  Disconnect(id);
  return Status::Ok();
}

void Databases::ReconnectSaved(Context ctx) {
  // A copy, so that the tests run without the lock. It must not change after being filled, because
  // probed and notes keep pointers into it.
  std::vector<Profile> profiles;
  std::string saved_hub, saved_key;
  {
    std::shared_lock lock(dir_.mu);
    for (const auto& [id, p] : DbSavedOf(dir_.file).profiles) profiles.push_back(p);
    saved_hub = HubSavedOf(dir_.file).hub.endpoint;
    saved_key = HubSavedOf(dir_.file).hub.api_key;
  }
  // The hub and its key as a connect request finds them (the saved key of the current instance,
  // else one made from the session), asked once and only when a profile is up: a key that lived
  // only in memory, or one of another instance, must not keep every connector from starting.
  std::string hub;
  // Also remembers an error, so a failing hub_key is asked once and not again for each profile.
  std::optional<Result<std::string>> key;
  auto hub_key = [&]() -> const Result<std::string>& {
    if (!key) {
      hub = deps_.current_endpoint ? deps_.current_endpoint() : std::string();
      if (IsBlank(hub)) hub = saved_hub;
      key = deps_.hub_key ? deps_.hub_key(hub) : Result<std::string>(saved_key);
    }
    return *key;
  };
  // A profile the settings page connected or disconnected meanwhile is the page's: this late
  // test must neither replace its record nor add its notes.
  auto untouched = [this](const Profile& p) {
    const DbState& st = DbOf(std::as_const(dir_));
    return !st.live.count(p.id) && !st.touched.count(p.id);
  };
  // Outcomes are applied in batches, each under one hold, so that the state answer is rebuilt
  // a few times a second at most, not once for every saved profile.
  constexpr auto kBatch = std::chrono::milliseconds(100);
  std::vector<std::pair<const Profile*, Result<LiveConn>>> probed;
  std::vector<std::pair<const Profile*, std::string>> notes;
  auto note_all = [&] {
    if (notes.empty()) return;
    std::lock_guard lock(dir_.mu);
    // Only touched is checked here, as untouched() would be false for these profiles: apply has
    // just put them into live.
    for (const auto& [p, note] : notes)
      if (!DbOf(std::as_const(dir_)).touched.count(p->id)) AnnotateProfileLocked(dir_, p->id, note);
    notes.clear();
  };
  auto apply = [&] {
    std::vector<const Profile*> reached;
    if (!probed.empty()) {
      std::lock_guard lock(dir_.mu);
      for (auto& [p, live] : probed) {
        if (!untouched(*p)) continue;
        if (!live.ok()) {
          DbOf(dir_).failed[p->id] = live.error().message();
          continue;
        }
        DbOf(dir_).live[p->id] = std::move(live).value();
        reached.push_back(p);
      }
      probed.clear();
    }
    for (const Profile* p : reached) {
      // This call must come before hub is read below, because it also fills hub.
      const Result<std::string>& k = hub_key();
      Status attached = k.ok() ? AttachMCP(hub, *k, *p) : Status(k.error());
      // A connector that fails to start does not undo the connection; the profile stays live and
      // gets the note.
      if (!attached.ok()) notes.emplace_back(p, attached.message());
    }
    note_all();
  };
  auto batch_start = db::Clock::now();
  for (const Profile& p : profiles) {
    if (db::Clock::now() >= ctx) break;
    {
      std::shared_lock lock(dir_.mu);
      if (!untouched(p)) continue;
    }
    probed.emplace_back(&p, Probe(ctx, p));
    // With tests of 40 ms each, the third reaches 120 ms and all three are applied together. The
    // clock restarts after apply, so time spent on connectors does not count.
    if (db::Clock::now() - batch_start >= kBatch) {
      apply();
      batch_start = db::Clock::now();
    }
  }
  // Applies the last, incomplete batch, also when the deadline ended the loop early.
  apply();
}

}  // namespace kolm::local
