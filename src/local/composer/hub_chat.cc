/*
 * Talks to the hub for the composer: finds the space and its assistants, lists the models and runs
 * a chat turn over a streamed answer. Cookies come from deps.cookie, and requests go out through
 * deps.request or deps.stream, which ComposerHubClient binds to the hub session. ResolveAssistant
 * is the step the others build on: /api/me gives the space, and the space gives the first bot.
 * Answers come in several JSON shapes, so fields are looked up along lists of paths, and a body
 * that does not parse reads as one without the field. Nothing is remembered between calls.
 */
#include "local/composer/hub_chat.h"

#include <chrono>
#include <initializer_list>

#include "base/random.h"
#include "base/text.h"
#include "local/hub/hub_http.h"
#include "local/hub/session.h"

namespace kolm::local {
namespace {


// The result points into root and is valid only as long as root is. A missing key or a step that
// is not an object gives null; a failed parse is no object either, so callers need not test for
// it.
const Json* Dig(const Json& root, std::initializer_list<const char*> keys) {
  const Json* cur = &root;
  for (const char* key : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A value that is empty or no string counts as missing, and the next path is tried: with the paths
// imageUrl and image, {"imageUrl":"","image":"/a.png"} gives "/a.png".
std::string FirstText(const Json& root,
                      std::initializer_list<std::initializer_list<const char*>> paths) {
  for (auto path : paths) {
    const Json* v = Dig(root, path);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
      return v->get<std::string>();
  }
  return "";
}

// Covers the plain answer and the procedure answer with and without its "json" wrapper. The order
// counts, as the first path with a usable entry wins.
constexpr std::initializer_list<std::initializer_list<const char*>> kBotPaths = {
    {"bots"}, {"result", "data", "bots"}, {"result", "data", "json", "bots"}};

// Gives a number above zero as an id and 0 for everything else. The unsigned test must come first,
// because is_number_integer is true for unsigned values too, and one above INT64_MAX would not fit
// get<int64_t>; here it is capped instead.
int64_t PositiveId(const Json& v) {
  if (v.is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>() > 0 ? v.get<int64_t>() : 0;
  if (v.is_number_float()) {
    // The fraction is dropped, so 7.9 gives 7 and 0.5 gives 0. The upper bound stays just below
    // 2^63, about 9.22e18, because converting a double outside the int64 range is undefined.
    double d = v.get<double>();
    return d >= 1 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// A plus stands for a blank only in a query, not in a path: "sp 1" becomes "sp%201", and "a+b"
// becomes "a%2Bb".
std::string PathSegment(std::string_view s) {
  // Form encoding writes a space as '+' and escapes every real '+', so the swap is exact.
  std::string out;
  for (char c : FormEscape(s)) {
    if (c == '+')
      out += "%20";
    else
      out += c;
  }
  return out;
}

std::string GetSpacePath(const std::string& space_id) {
  return "/api/trpc/space.getSpace?input=" +
         FormEscape(DumpCompact(Json{{"json", {{"spaceId", space_id}}}}));
}

// An ok result says only that an answer came; its status may still be 404 or 500, and callers
// notice that by the fields they miss.
Result<HubAnswer> Get(const ComposerDeps& deps, const std::string& address,
                      const std::string& cookie, const std::string& path) {
  return deps.request(address, cookie, "GET", path, std::nullopt);
}

// Trims before it cuts, so leading blanks do not use up the n bytes.
std::string Excerpt(std::string_view body, size_t n) {
  return CutBytes(TrimView(body), n);
}

}  // namespace

// The lambdas capture nothing, so the returned value depends on no object that would have to
// outlive it.
ComposerDeps ComposerHubClient() {
  ComposerDeps deps;
  deps.cookie = [](const std::string& address, const StateOwner::CookieHook& cookies) {
    return SessionCookie(address, cookies);
  };
  deps.request = [](const std::string& address, const std::string& cookie,
                    const std::string& method, const std::string& path,
                    const std::optional<std::string>& body) -> Result<HubAnswer> {
    auto r = SessionDo(address, cookie, method, path, body);
    if (!r.ok()) return r.error();
    return HubAnswer{static_cast<int>(r->status), std::move(r->body)};
  };
  deps.stream = [](const std::string& address, const std::string& cookie, const std::string& method,
                   const std::string& path, const std::optional<std::string>& body,
                   std::function<bool(std::string_view)> on_data) -> Result<int> {
    auto r = SessionStream(address, cookie, method, path, body, std::move(on_data));
    if (!r.ok()) return r.error();
    return static_cast<int>(r.value());
  };
  return deps;
}

// Looks only at the front entry of each list. If that has no positive id, the next path is tried,
// not the next entry: for ids 0 and 7 this finds nothing, while AssistantsFrom skips the 0 and
// lists 7.
std::pair<int64_t, std::string> FirstBot(std::string_view bytes) {
  // The false turns exceptions off: bytes that do not parse give a discarded value, and the result
  // is id 0.
  Json root = Json::parse(bytes, nullptr, false);
  for (auto path : kBotPaths) {
    const Json* v = Dig(root, path);
    if (!v || !v->is_array() || v->empty()) continue;
    const Json& first = v->front();
    if (!first.is_object()) continue;
    auto id = first.find("id");
    if (id == first.end()) continue;
    int64_t n = PositiveId(*id);
    if (n <= 0) continue;
    auto name = first.find("name");
    return {n, name != first.end() && name->is_string() ? name->get<std::string>() : ""};
  }
  return {0, ""};
}

// Fills the result step by step, so an error can come together with a space_id that is already
// known. FetchAssistants depends on that.
ResolvedAssistant ResolveAssistant(const ComposerDeps& deps, const std::string& address,
                                   const std::string& cookie) {
  ResolvedAssistant r;
  auto me = Get(deps, address, cookie, "/api/me");
  if (!me.ok()) {
    r.error = me.error();
    return r;
  }
  Json root = Json::parse(me->body, nullptr, false);
  // The status is not tested first. A refusal has no space id at these paths and so ends in the
  // branch below, which puts the status into the message.
  r.space_id = FirstText(root, {{"space", "id"},
                                {"result", "data", "space", "id"},
                                {"result", "data", "json", "space", "id"}});
  if (r.space_id.empty()) {
    r.error = Error("die Anmeldung wurde nicht erkannt (" + std::to_string(me->status) + ")");
    return r;
  }
  auto space = Get(deps, address, cookie, "/api/spaces/" + PathSegment(r.space_id));
  if (!space.ok()) {
    r.error = space.error();
    return r;
  }
  auto [id, name] = FirstBot(space->body);
  // The procedure is asked only if the plain answer has no usable bot. Should this second request
  // fail, its error is dropped and the message below names the status of the first.
  if (id == 0) {
    auto fallback = Get(deps, address, cookie, GetSpacePath(r.space_id));
    if (fallback.ok()) std::tie(id, name) = FirstBot(fallback->body);
  }
  if (id == 0) {
    r.error = Error("kein Assistent im Space (" + std::to_string(space->status) + ")");
    return r;
  }
  r.bot_id = id;
  r.bot_name = name.empty() ? kPersonalAssistant : name;
  return r;
}

namespace {

// The answer goes to the transcript as it is: a long one is neither encoded nor decoded again.
Result<ComposerResult> RunChat(const ComposerDeps& deps, const std::string& address,
                               const StateOwner::CookieHook& cookies, const ChatRequest& req,
                               const ChatProgress& progress) {
  auto cookie = deps.cookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  OrderedJson message = {{"id", NewID()},
                         {"role", "user"},
                         {"parts", OrderedJson::array({{{"type", "text"}, {"text", req.text}}})}};
  // Runs even if the request names a bot, since it also supplies the space and the name used as
  // fallbacks. Its error ends the turn only when no bot id is known: with bot 7 in the request and
  // /api/me failing, the turn goes on.
  ResolvedAssistant resolved = ResolveAssistant(deps, address, *cookie);
  int64_t bot = req.bot_id != 0 ? req.bot_id : resolved.bot_id;
  if (resolved.error && bot == 0) return *resolved.error;

  OrderedJson body = {{"id", req.thread_id},
                      {"botId", bot},
                      {"spaceId", IsBlank(req.space_id) ? resolved.space_id : req.space_id}};
  // A blank choice is left out of the body rather than sent as an empty id.
  if (!IsBlank(req.model_id)) body["selectedModelId"] = req.model_id;
  // Both keys carry an array with just this turn's message; earlier messages are not repeated.
  body[req.first ? "messages" : "newMessages"] = OrderedJson::array({message});

  ChatStreamReader reader;
  // The state of the reader at the last progress call. A shown_version of 0 means that none was
  // made yet.
  size_t shown_version = 0, shown_parts = 0;
  auto last_shown = std::chrono::steady_clock::time_point{};
  auto on_data = [&](std::string_view chunk) {
    reader.Feed(chunk);
    if (progress && reader.version() != shown_version) {
      // The page polls twice a second; taking the lock for every read would be waste.
      auto now = std::chrono::steady_clock::now();
      // The first change and each change in the number of parts go out at once, so a tool call
      // appears without delay. More text in the same part waits until 100 ms have passed since the
      // last call. What is still waiting at the end is not lost, as Finish returns the whole
      // answer.
      if (shown_version == 0 || reader.part_count() != shown_parts ||
          now - last_shown >= std::chrono::milliseconds(100)) {
        shown_version = reader.version();
        shown_parts = reader.part_count();
        last_shown = now;
        progress(reader.TakeChange());
      }
    }
    // A full reader stops the stream, which deps.stream does not treat as an error, so the turn
    // ends normally with what was read.
    return !reader.full();
  };
  // on_data refers to locals of this function, so it must not be called after stream has returned.
  auto status = deps.stream(address, *cookie, "POST", "/api/chat", DumpCompact(body), on_data);
  if (!status.ok()) return status.error();
  // Judged only after the body has run through the reader, whose head() therefore holds the start
  // of the hub's error text.
  if (*status >= 300)
    return Error("der Chat hat abgelehnt (" + std::to_string(*status) +
                 "): " + Excerpt(reader.head(), 400));
  ChatAnswer answer = reader.Finish();
  // A tool call without any text still counts as an answer.
  if (IsBlank(answer.text) && answer.parts.empty())
    return Error("der Assistent hat keine Antwort geliefert: " + Excerpt(reader.head(), 240));
  // The model named in the stream comes first, then the bot's name. After a failed lookup that
  // name is empty too, and AskInPage fills in the default.
  std::string model = IsBlank(answer.model) ? resolved.bot_name : Trim(answer.model);
  return ComposerResult{std::move(answer.text), std::move(model), req.thread_id,
                        std::move(answer.parts)};
}

}  // namespace

TurnOutcome AskInPage(const ComposerDeps& deps, const std::string& address,
                      const StateOwner::CookieHook& cookies, const ChatRequest& req,
                      const ChatProgress& progress) {
  TurnOutcome out;
  // Set before the call so that a failed turn still carries its thread id. Text that arrived
  // before a break-off is not in the result; it has reached the caller through progress alone.
  out.result.thread_id = req.thread_id;
  auto result = RunChat(deps, address, cookies, req, progress);
  if (!result.ok()) {
    out.error = result.error();
    return out;
  }
  out.result = std::move(result).value();
  if (out.result.model.empty()) out.result.model = kPersonalAssistant;
  return out;
}

std::vector<Assistant> AssistantsFrom(std::string_view bytes, const std::string& space_id) {
  Json root = Json::parse(bytes, nullptr, false);
  // Read once for the whole space, as the picture for each assistant that has none of its own.
  std::string space_image = FirstText(
      root, {{"imageUrl"}, {"result", "data", "imageUrl"}, {"result", "data", "json", "imageUrl"}});
  std::vector<Assistant> out;
  for (auto path : kBotPaths) {
    const Json* list = Dig(root, path);
    if (!list || !list->is_array() || list->empty()) continue;
    for (const Json& e : *list) {
      if (!e.is_object()) continue;
      auto id = e.find("id");
      if (id == e.end() || !id->is_number() || PositiveId(*id) <= 0) continue;
      Assistant a;
      a.id = PositiveId(*id);
      auto name = e.find("name");
      a.name = name != e.end() && name->is_string() ? name->get<std::string>() : "Assistent";
      auto desc = e.find("description");
      if (desc != e.end() && desc->is_string()) a.description = desc->get<std::string>();
      a.space_id = space_id;
      a.image = FirstText(e, {{"imageUrl"}, {"image"}, {"avatar"}});
      if (a.image.empty()) a.image = space_image;
      out.push_back(std::move(a));
    }
    // Lists from different paths are not merged; a list whose entries were all skipped leads on to
    // the next path.
    if (!out.empty()) return out;
  }
  return out;
}

Result<std::vector<Assistant>> FetchAssistants(const ComposerDeps& deps, const std::string& address,
                                               const StateOwner::CookieHook& cookies) {
  auto cookie = deps.cookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  ResolvedAssistant resolved = ResolveAssistant(deps, address, *cookie);
  // An empty space_id always comes with an error, so the dereference holds. If the space is known
  // but no bot was found, the search goes on here.
  if (resolved.space_id.empty()) return *resolved.error;
  // The space is requested again because ResolveAssistant keeps only the first bot, not the list.
  auto space = Get(deps, address, *cookie, "/api/spaces/" + PathSegment(resolved.space_id));
  if (!space.ok()) return space.error();
  auto list = AssistantsFrom(space->body, resolved.space_id);
  if (list.empty()) {
    auto fallback = Get(deps, address, *cookie, GetSpacePath(resolved.space_id));
    if (fallback.ok()) list = AssistantsFrom(fallback->body, resolved.space_id);
  }
  if (list.empty()) return Error("Keine Assistenten gefunden.");
  return list;
}

std::vector<ChatModel> ParseModels(std::string_view bytes) {
  Json root = Json::parse(bytes, nullptr, false);
  const Json* list = nullptr;
  // The first array found decides, even an empty one. If "data" is an object, as in
  // {"result":{"data":{"json":[]}}}, the second path is used.
  for (auto path : {std::initializer_list<const char*>{"result", "data"},
                    std::initializer_list<const char*>{"result", "data", "json"}}) {
    const Json* v = Dig(root, path);
    if (v && v->is_array()) {
      list = v;
      break;
    }
  }
  std::vector<ChatModel> out;
  if (!list) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    std::string id = FirstText(e, {{"id"}});
    if (id.empty()) continue;
    ChatModel m;
    m.name = FirstText(e, {{"name"}});
    if (m.name.empty()) m.name = id;
    m.id = std::move(id);
    auto model = e.find("model");
    if (model != e.end() && model->is_string()) m.model = model->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ChatModel>> FetchConfiguredModels(const ComposerDeps& deps,
                                                     const std::string& address,
                                                     const StateOwner::CookieHook& cookies,
                                                     const std::string& space_id) {
  auto cookie = deps.cookie(address, cookies);
  if (!cookie.ok()) return cookie.error();
  std::string space = space_id;
  if (IsBlank(space)) {
    ResolvedAssistant resolved = ResolveAssistant(deps, address, *cookie);
    // Any error counts here, so a space without a usable bot also ends the call, though its id is
    // known.
    if (resolved.error) return *resolved.error;
    space = resolved.space_id;
  }
  std::string last;
  // The wrapped input is tried only if the plain one gave a status of 300 or more or no models. A
  // request that fails altogether ends the loop at once.
  for (const Json& input : {Json{{"spaceId", space}}, Json{{"json", {{"spaceId", space}}}}}) {
    auto answer = Get(deps, address, *cookie,
                      "/api/trpc/bot.listConfiguredModels?input=" + FormEscape(DumpCompact(input)));
    if (!answer.ok()) return answer.error();
    auto models = ParseModels(answer->body);
    if (answer->status < 300 && !models.empty()) return models;
    last = std::move(answer->body);
  }
  // Reached when neither input gave a usable list. The last body is read regardless of its status,
  // and an empty list is returned as a success, which lets the caller tell "no models" from an
  // unreachable hub.
  return ParseModels(last);
}

}  // namespace kolm::local
