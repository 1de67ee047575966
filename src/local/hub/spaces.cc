#include "local/hub/spaces.h"

#include "local/hub/hub_http.h"
#include "local/hub/hub_json.h"
#include "local/hub/session.h"

namespace kolm::local {

Result<std::vector<SpaceOption>> SpacesFromAnswer(long status, std::string_view answer) {
  std::vector<Json> rows = SpaceRows(answer);
  if (rows.empty())
    return Error("keine Spaces geladen (" + std::to_string(status) + "): " + AnswerSnippet(answer));
  std::vector<SpaceOption> spaces;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    SpaceOption s{id->get<std::string>(), ""};
    if (auto name = row.find("name"); name != row.end() && name->is_string())
      s.name = name->get<std::string>();
    if (s.name.empty()) s.name = s.id;
    spaces.push_back(std::move(s));
  }
  if (spaces.empty()) return Error("Die Spaces haben kein lesbares Format.");
  return spaces;
}

Result<std::vector<SpaceOption>> ListSpaces(std::string_view address,
                                            const StateOwner::CookieHook& cookies) {
  auto cookie = SessionCookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  auto answer =
      SessionDo(address, *cookie, "GET",
                QueryPath("/api/trpc/space.mySpaces", Json{{"json", nullptr}}), std::nullopt);
  if (!answer.ok()) return answer.error();
  return SpacesFromAnswer(answer->status, answer->body);
}

}  // namespace kolm::local
