/*
 * Turns the page's requests about database profiles into calls on Databases and answers successful
 * ones with a fresh snapshot. A request is decoded first, and bad input is refused before any
 * state changes. The database and the assistant's connector are separate steps: a failing database
 * fails the request, while a failing connector leaves a note on the profile. The same registration
 * puts the public profiles into the snapshot and has saved ones reconnected at start-up. Saved
 * profiles, live records and failures sit in the server's state owner, under its mutex.
 */
#include "local/db/database_routes.h"

#include "base/json_fields.h"
#include "base/random.h"
#include "base/text.h"

namespace kolm::local {
namespace {

class DatabaseRoutes {
 public:
  DatabaseRoutes(Server& server, std::shared_ptr<Databases> dbs)
      : server_(server), dbs_(std::move(dbs)) {}

  // The saved profile and the tested database come first, since the connector is started from what
  // was saved.
  ApiResponse Connect(const ApiRequest& req) {
    auto body = ReadJSON(req);
    auto decoded = body.ok() ? ProfileFromJson(*body) : Result<Profile>(body.error());
    // Unreadable JSON and fields of the wrong kind get the same answer. An unknown engine passes
    // here and is refused by SaveAndConnect with its own text.
    if (!decoded.ok()) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    Profile p = std::move(decoded).value();
    // The id must stand before saving, as the lookup and the note below find the profile by it.
    if (IsBlank(p.id)) p.id = NewID();
    auto detail = dbs_->SaveAndConnect(kNever, p);
    if (!detail.ok()) return ErrorAnswer(detail.error());

    std::string endpoint = CurrentEndpoint();
    Profile saved;
    {
      // The saved profile is used instead of the request's, whose password may be empty to mean
      // that the stored one is kept. The block releases the lock before AttachMCP, which takes the
      // same mutex exclusively and would otherwise wait forever.
      const StateOwner& d = server_.state_owner();
      std::shared_lock lock(server_.state_owner().mu);
      if (auto it = DbSavedOf(d.file).profiles.find(p.id); it != DbSavedOf(d.file).profiles.end())
        saved = it->second;
    }
    std::string note;
    const auto& hub_key = dbs_->deps().hub_key;
    // Without a hook the key is empty, and AttachMCP answers that with its request to sign in.
    auto key = hub_key ? hub_key(endpoint) : Result<std::string>(std::string());
    if (!key.ok()) {
      note = key.error().message();
    } else {
      // A connector that came up gives an empty message, hence no note.
      note = dbs_->AttachMCP(endpoint, *key, saved).message();
    }
    if (!note.empty()) AnnotateProfile(server_.state_owner(), p.id, note);

    OrderedJson snapshot = server_.Snapshot();
    // This is the database's own answer; the profile's detail in the snapshot may also carry the
    // connector's mark or the note.
    snapshot["detail"] = *detail;
    return WriteJSON(200, snapshot);
  }

  ApiResponse Disconnect(const ApiRequest& req) {
    // The member is named "engine" but carries the profile's id.
    auto body = ReadJSON(req);
    std::string id;
    bool ok = body.ok();
    if (ok) {
      try {
        FieldReaderFor(*body, &id);
      } catch (const FieldError&) {
        // A body that is valid JSON but not an object, such as [1], ends here and gets the same
        // answer as broken JSON.
        ok = false;
      }
    }
    if (!ok) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    dbs_->Disconnect(id);
    return server_.SnapshotResponse();
  }

  ApiResponse Remove(const ApiRequest& req) {
    std::string id;
    bool read = DecodeBody(req, [&](const FieldReader& r) { r.Text("id", &id); });
    // An id that is missing, blank or no text is refused here; an unknown one is refused by
    // Remove.
    if (!read || IsBlank(id))
      return ErrorAnswer(Error("die Verbindung fehlt", ErrorCode::kInvalidInput));
    if (Status st = dbs_->Remove(id); !st.ok()) return ErrorAnswer(st.error());
    return server_.SnapshotResponse();
  }

 private:
  // Throws FieldError when the member can't be read as text; Disconnect catches it.
  static void FieldReaderFor(const Json& j, std::string* id) { FieldReader(j).Text("engine", id); }

  std::string CurrentEndpoint() {
    if (dbs_->deps().current_endpoint) return dbs_->deps().current_endpoint();
    return Trim(server_.ShellEndpoint());
  }

  Server& server_;
  std::shared_ptr<Databases> dbs_;
};

}  // namespace

// live and failure may be null. A failure outranks a live record, yet "connected" stays true as
// long as the record exists, so a profile can be connected and failed at once.
OrderedJson PublicProfile(const Profile& p, const LiveConn* live, const std::string* failure) {
  OrderedJson j = {{"id", p.id},
                   {"name", p.name},
                   {"engine", p.engine},
                   {"host", p.host},
                   {"port", p.port},
                   {"user", p.user},
                   {"database", p.database},
                   {"sslMode", p.ssl_mode},
                   {"encrypt", p.encrypt},
                   {"path", p.path},
                   {"url", p.url},
                   {"db", p.db},
                   {"hasPassword", !p.password.empty()},
                   {"hasApiKey", !p.api_key.empty()},
                   {"connected", live != nullptr}};
  // A blank failure counts as none, so it can't hide a good status.
  bool has_failure = failure && !IsBlank(*failure);
  if (live && !has_failure) {
    PutStatus(j, StatusKind::kOk, live->detail, "");
  } else if (has_failure) {
    PutStatus(j, StatusKind::kFailed, *failure, "");
  } else {
    PutStatus(j, StatusKind::kIdle, "", "Nicht verbunden");
  }
  return j;
}

// The handlers share ownership of the routes object, and that of the Databases, so both live as
// long as the server keeps the handlers. The server is held by reference and must outlive them.
std::shared_ptr<Databases> RegisterDatabaseRoutes(Server& server, DatabaseDeps deps) {
  auto dbs = std::make_shared<Databases>(server.state_owner(), std::move(deps));
  auto routes = std::make_shared<DatabaseRoutes>(server, dbs);
  server.AddRoute("/api/databases/connect",
                  [routes](const ApiRequest& req) { return routes->Connect(req); });
  server.AddRoute("/api/databases/disconnect",
                  [routes](const ApiRequest& req) { return routes->Disconnect(req); });
  server.AddRoute("/api/databases/remove",
                  [routes](const ApiRequest& req) { return routes->Remove(req); });
  server.AddSnapshotPart(
      SnapshotSlot::kDatabases,
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& s) {
        OrderedJson profiles = OrderedJson::object();
        const DbState& st = DbOf(d);
        // The saved profiles lead: a live record or failure without a saved profile doesn't show
        // up.
        for (const auto& [key, p] : DbSavedOf(d.file).profiles) {
          auto live = st.live.find(key);
          auto failed = st.failed.find(key);
          AppendNewMember(profiles, key,
                          PublicProfile(p, live == st.live.end() ? nullptr : &live->second,
                                        failed == st.failed.end() ? nullptr : &failed->second));
        }
        s["profiles"] = std::move(profiles);
      },
      Server::OnlyOwnerState);
  server.AddStartupStep(StartupPhase::kReconnectDatabases, [dbs] { dbs->ReconnectSaved(kNever); });
  return dbs;
}

}  // namespace kolm::local
