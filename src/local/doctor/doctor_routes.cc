/*
 * Answers the checklist request of a running server. Each GET takes the machine probes, adds those
 * for secrets, hotkeys, endpoint and session, runs them and sends the list as JSON. The added
 * probes read the server's hooks and state at that moment, so a changed login or window shows in
 * the next request.
 */
#include "base/text.h"
#include "local/doctor/doctor.h"
#include "local/hub/hub_http.h"
#include "local/hub/hub_json.h"
#include "local/hub/session.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

constexpr char kBindYourself[] =
    "als eigene Tastenkürzel der Arbeitsumgebung belegen: kolm-desktop --composer und "
    "kolm-desktop --settings";

// The window's hotkeys as the shell reports them in the snapshot.
Probe HotkeysOf(const Server& server) {
  if (!server.hooks().shell_status) return {false, "ohne Fenster keine globalen Tastenkürzel", kBindYourself};
  Json shell = server.hooks().shell_status();
  // A snapshot without hotkeys becomes an empty object, so the fields below read as empty and the
  // last return applies.
  Json hk = shell.is_object() && shell.contains("hotkeys") ? shell["hotkeys"] : Json::object();
  std::string state = hk.value("state", "");
  std::string via = hk.value("via", "");
  std::string message = hk.value("message", "");
  if (state == "active")
    return {true, via == "portal" ? "über das Portal der Arbeitsumgebung" : "über X11", ""};
  // A run without a window reports "off" with no keys at all.
  if (state == "off" && hk.contains("keys") && hk["keys"].is_array() && !hk["keys"].empty())
    return {true, "ausgeschaltet", ""};
  // Reached only when no keys were listed, so this is the run without a window, not hotkeys
  // switched off in one.
  if (state == "off") return {false, "ohne Fenster keine globalen Tastenkürzel", kBindYourself};
  return {false, message.empty() ? "nicht verfügbar" : message, kBindYourself};
}

}  // namespace

// Fails at the first step that does: no cookie, no answer, or an answer that names no space.
Status CheckSession(const std::string& endpoint, const StateOwner::CookieHook& cookies) {
  auto cookie = SessionCookie(endpoint, cookies);
  if (!cookie.ok()) return cookie.error();
  auto me = SessionDo(endpoint, *cookie, "GET",
                      QueryPath("/api/trpc/me.get", Json{{"json", nullptr}}), std::nullopt);
  if (!me.ok()) return me.error();
  Json who = ParseAnswer(me->body);
  // The id is looked for with and without the inner "json" wrapper, and as space.id or
  // personalSpaceId.
  std::string space = FirstString(who, {{"result", "data", "json", "space", "id"},
                                        {"result", "data", "space", "id"},
                                        {"result", "data", "json", "personalSpaceId"},
                                        {"result", "data", "personalSpaceId"}});
  // The HTTP status is not judged by itself; it only goes into the message, for example "(401)".
  if (space.empty())
    return Error("die Anmeldung wurde nicht erkannt (" + std::to_string(me->status) + ")");
  return Status::Ok();
}

void RegisterDoctorRoutes(Server& server, std::function<std::string()> secrets) {
  // The handler keeps its own copy of secrets but only a reference to server, which must therefore
  // outlive it.
  server.AddRoute("/api/doctor", [&server, secrets](const ApiRequest& req) {
    if (req.method != "GET") return ApiResponse{405, "", ""};
    DoctorProbes p = MachineProbes();
    p.secrets = secrets;
    p.hotkeys = [&server] { return HotkeysOf(server); };
    p.endpoint = [&server] { return CurrentEndpoint(server); };
    p.session = [&server](const std::string& endpoint) {
      return CheckSession(endpoint, server.state_owner().cookies());
    };
    return WriteJSON(200, DoctorJson(RunDoctor(p)));
  });
}

}  // namespace kolm::local
