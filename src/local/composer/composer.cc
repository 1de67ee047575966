/*
 * Keeps one conversation in the shared composer state and moves it on by turns. Send adds the
 * user's line and an empty assistant line, then hands the turn to a background task; there Finish
 * calls the runner, which passes changes into that line while the answer arrives, and at last
 * stores the outcome. The state's mutex guards each read and write but is not held during hub
 * calls. Work that spans such a call remembers the generation number and drops its result if the
 * assistant has been switched meanwhile. The routes at the end turn page requests into these calls
 * and mostly answer with a snapshot.
 */
#include "local/composer/composer.h"

#include <shared_mutex>

#include "base/random.h"
#include "base/text.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

// Counted from the start of an attempt, and kept even when that attempt failed, so a page that
// polls does not flood an unreachable hub.
constexpr auto kRetry = std::chrono::seconds(8);

// An empty list becomes null, not [], so the page has to accept both null and an array.
template <class T, class F>
OrderedJson ListOrNull(const std::vector<T>& list, F to_json) {
  if (list.empty()) return OrderedJson(nullptr);
  OrderedJson out = OrderedJson::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

OrderedJson LineJson(const ChatLine& l) {
  OrderedJson j = {{"role", l.role}, {"text", l.text}};
  if (!l.parts.empty()) {
    OrderedJson parts = OrderedJson::array();
    for (const auto& p : l.parts) parts.push_back(ChatPartJson(p));
    j["parts"] = std::move(parts);
  }
  return j;
}

OrderedJson ModelJson(const ChatModel& m) {
  OrderedJson j = {{"id", m.id}, {"name", m.name}};
  if (!m.model.empty()) j["model"] = m.model;
  return j;
}

OrderedJson AssistantJson(const Assistant& a) {
  OrderedJson j = {{"id", a.id}, {"name", a.name}};
  if (!a.description.empty()) j["description"] = a.description;
  j["spaceId"] = a.space_id;
  if (!a.image.empty()) j["image"] = a.image;
  return j;
}

// The caller holds c.mu, shared or exclusive, so that lines, state and selection come from the
// same moment. An empty model or assistant name is shown as kPersonalAssistant, while the selected
// ids go out as they are.
OrderedJson SnapshotLocked(const ComposerState& c) {
  return {{"messages", ListOrNull(c.lines, LineJson)},
          {"state", c.chat_state},
          {"label", c.chat_label},
          {"detail", c.chat_detail},
          {"model", c.model_name.empty() ? kPersonalAssistant : c.model_name},
          {"models", ListOrNull(c.models, ModelJson)},
          {"selectedModel", c.selected_model},
          {"assistants", ListOrNull(c.assistants, AssistantJson)},
          {"selectedAssistant", c.selected_bot},
          {"assistant", c.assistant_name.empty() ? kPersonalAssistant : c.assistant_name},
          {"threadId", c.thread_id}};
}

// The caller holds c.mu exclusively. The first list wins and later ones are dropped until a switch
// of assistant clears models_loaded. An empty list counts as loaded too, so it is not fetched
// again. The first model becomes the default only if none is selected yet.
void StoreModelsLocked(ComposerState& c, std::vector<ChatModel> list) {
  if (c.models_loaded) return;
  c.models_loaded = true;
  c.models = std::move(list);
  if (c.selected_model.empty() && !c.models.empty()) {
    c.selected_model = c.models.front().id;
    c.model_name = c.models.front().name;
  }
}

// The pointer leads into c.lines, so it is good only while the lock is held and no line is added
// or removed.
ChatLine* OpenAssistantLine(ComposerState& c) {
  if (c.lines.empty() || c.lines.back().role != "assistant") return nullptr;
  return &c.lines.back();
}

}  // namespace

OrderedJson ComposerSnapshot(StateOwner& d) {
  const ComposerState& c = ComposerOf(d);
  std::shared_lock lock(c.mu);
  return SnapshotLocked(c);
}

// All three values are read under one lock, so a switch in between cannot pair one assistant with
// another's space.
ChatTarget GetChatTarget(StateOwner& d) {
  const ComposerState& c = ComposerOf(d);
  std::shared_lock lock(c.mu);
  return {c.selected_bot, c.selected_space, c.selected_model};
}

void SetAssistant(StateOwner& d, int64_t id) {
  ComposerState& c = ComposerOf(d);
  std::lock_guard lock(c.mu);
  // Choosing the current assistant again must not wipe the conversation; an unknown id below
  // changes nothing either.
  if (id == c.selected_bot) return;
  auto it = std::find_if(c.assistants.begin(), c.assistants.end(),
                         [id](const Assistant& a) { return a.id == id; });
  if (it == c.assistants.end()) return;
  c.selected_bot = id;
  c.selected_space = it->space_id;
  c.assistant_name = it->name;
  // Cuts off a turn still running for the old assistant: started at generation 3, it finds 4 here
  // and its changes and outcome are dropped. That is why the state can go back to idle at once and
  // a new turn may start beside it.
  ++c.generation;
  c.thread_id.clear();
  c.lines.clear();
  c.chat_state = "idle";
  c.chat_label = "Bereit";
  c.chat_detail.clear();
  c.models.clear();
  c.models_loaded = false;
  // Lets the next EnsureModels load at once: after an attempt at second 100 and a switch at 102, a
  // request at 103 need not wait until 108.
  c.models_attempt.reset();
  c.selected_model.clear();
  c.model_name.clear();
}

void SetModel(StateOwner& d, const std::string& id) {
  ComposerState& c = ComposerOf(d);
  std::lock_guard lock(c.mu);
  c.selected_model = id;
  for (const auto& m : c.models)
    if (m.id == id) {
      c.model_name = m.name;
      break;
    }
}

// The list is replaced on each call, but the first assistant is chosen only while selected_bot is
// 0. The generation stays as it is, so a running turn goes on.
void StoreAssistants(StateOwner& d, std::vector<Assistant> list) {
  ComposerState& c = ComposerOf(d);
  std::lock_guard lock(c.mu);
  c.assistants_ready = true;
  c.assistants = std::move(list);
  if (c.selected_bot == 0 && !c.assistants.empty()) {
    const Assistant& a = c.assistants.front();
    c.selected_bot = a.id;
    c.selected_space = a.space_id;
    c.assistant_name = a.name;
  }
}

void StoreModels(StateOwner& d, std::vector<ChatModel> list) {
  ComposerState& c = ComposerOf(d);
  std::lock_guard lock(c.mu);
  StoreModelsLocked(c, std::move(list));
}

Composer::Composer(StateOwner& d, ComposerDeps deps, Clock clock)
    : d_(d), deps_(std::move(deps)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Without a hub client nothing reaches the hub; every call fails as an unreachable hub would.
  const Error unreachable("Die Instanz ist nicht erreichbar.");
  if (!deps_.cookie)
    deps_.cookie = [](const std::string&, const StateOwner::CookieHook&) -> Result<std::string> {
      return Error("Bitte zuerst in KOLM AI anmelden.");
    };
  if (!deps_.request)
    deps_.request = [unreachable](auto&&...) -> Result<HubAnswer> { return unreachable; };
  if (!deps_.stream) deps_.stream = [unreachable](auto&&...) -> Result<int> { return unreachable; };
}

// The tasks use this object through a captured this, so they have to end before its members go.
Composer::~Composer() {
  WaitIdle();
}

void Composer::WaitIdle() {
  turns_.Wait();
}

Status Composer::Send(const std::string& raw, TurnRunner runner) {
  std::string text = Trim(raw);
  if (text.empty()) return Error("Die Nachricht ist leer.");
  uint64_t generation;
  std::string thread_id;
  bool first;
  {
    ComposerState& c = ComposerOf(d_);
    std::lock_guard lock(c.mu);
    // Check and switch to running happen under the same lock, so two calls at once cannot both
    // start a turn.
    if (c.chat_state == "running") return Error("Eine Antwort läuft bereits.");
    if (c.thread_id.empty()) c.thread_id = NewID();
    // Has to be read before the two lines are added, after which it would always be false.
    first = c.lines.empty();
    c.lines.push_back(ChatLine{"user", text, {}});
    c.lines.push_back(ChatLine{"assistant", "", {}});
    c.chat_state = "running";
    c.chat_label = "Antwortet";
    c.chat_detail.clear();
    generation = c.generation;
    thread_id = c.thread_id;
  }
  Status started =
      turns_.Start([this, generation, thread_id, text, first, runner = std::move(runner)] {
        Finish(generation, thread_id, text, first, runner);
      });
  // Finish locks c.mu itself, so this comes after the block above has released it. Without this
  // step the state would stay running and each later Send would be refused until a switch of
  // assistant.
  if (!started.ok()) {
    // The turn shown as running ends as a failed one.
    Finish(generation, thread_id, text, first, [&started](auto&&...) {
      TurnOutcome out;
      out.error = started.error();
      return out;
    });
  }
  return started;
}

void Composer::Finish(uint64_t generation, const std::string& thread_id, const std::string& text,
                      bool first, const TurnRunner& runner) {
  // What has arrived shows in the transcript while the answer still streams.
  auto progress = [this, generation](const ChatChange& change) {
    ComposerState& c = ComposerOf(d_);
    std::lock_guard lock(c.mu);
    if (c.generation != generation || c.chat_state != "running") return;
    // Changes are increments, so each has to be applied once and in order.
    if (ChatLine* line = OpenAssistantLine(c)) ApplyChange(change, line->text, line->parts);
  };
  TurnOutcome out;
  // An exception must not skip the code below, or the turn would stay shown as running.
  try {
    out = runner(thread_id, text, first, progress);
  } catch (const std::exception&) {
    out.error = Error("Die Antwort konnte nicht gelesen werden.");
  }
  ComposerState& c = ComposerOf(d_);
  std::lock_guard lock(c.mu);
  if (c.generation != generation) return;
  // The thread id made in Send gives way to the one the hub reports, and the next turn sends that
  // one.
  if (!out.result.thread_id.empty()) c.thread_id = out.result.thread_id;
  if (!out.result.model.empty()) c.model_name = out.result.model;
  ChatLine* line = OpenAssistantLine(c);
  if (out.error) {
    c.chat_state = "failed";
    c.chat_label = kStatusFailed;
    c.chat_detail = out.error->message();
    // Text that has already arrived is kept: if the stream breaks after "Hal", the line still says
    // "Hal" and only chat_detail holds the message.
    if (line && IsBlank(line->text)) line->text = out.error->message();
  } else {
    if (line) {
      // The final result replaces what was streamed; adding it would show the answer twice.
      line->text = std::move(out.result.text);
      line->parts = std::move(out.result.parts);
    }
    c.chat_state = "ok";
    c.chat_label = kStatusOk;
    c.chat_detail.clear();
  }
}

void Composer::EnsureModels(const std::string& address) {
  bool assistants_ready;
  {
    ComposerState& c = ComposerOf(d_);
    std::lock_guard lock(c.mu);
    auto now = clock_();
    // The check and the new time stamp share one lock, so of several requests at once only one
    // goes on to the hub.
    if (c.models_loaded || (c.models_attempt && now - *c.models_attempt < kRetry)) return;
    c.models_attempt = now;
    assistants_ready = c.assistants_ready;
  }
  const StateOwner::CookieHook& cookies = d_.cookies();
  if (IsBlank(address) || !cookies) return;
  // Assistants come first because the models are fetched for the space of the selected one, which
  // StoreAssistants may only now have set.
  if (!assistants_ready) {
    auto list = FetchAssistants(deps_, address, cookies);
    if (!list.ok()) return;
    StoreAssistants(d_, std::move(list).value());
  }
  std::string space;
  uint64_t generation;
  ComposerState& c = ComposerOf(d_);
  {
    std::shared_lock lock(c.mu);
    if (c.models_loaded) return;
    // Space and generation are read together, so the later comparison tells whether the list still
    // fits the selection.
    space = c.selected_space;
    generation = c.generation;
  }
  auto models = FetchConfiguredModels(deps_, address, cookies, space);
  if (!models.ok()) return;
  std::lock_guard lock(c.mu);
  // A list fetched for the assistant chosen before a switch belongs to no one now.
  if (c.generation != generation) return;
  StoreModelsLocked(c, std::move(models).value());
}

// The assistant, space and model are read when the runner runs, not when it is made. It captures
// this and must not outlive the composer.
TurnRunner Composer::HubTurn(std::function<std::string()> endpoint) {
  return
      [this, endpoint = std::move(endpoint)](const std::string& thread_id, const std::string& text,
                                             bool first, const ChatProgress& progress) {
        ChatTarget target = GetChatTarget(d_);
        ChatRequest req{thread_id, text, target.model, target.space, target.bot, first};
        return AskInPage(deps_, endpoint(), d_.cookies(), req, progress);
      };
}

std::shared_ptr<Composer> RegisterComposerRoutes(Server& server, ComposerDeps deps,
                                                 Composer::Clock clock) {
  // The state and send routes hold this pointer and so keep the composer alive; the server is held
  // only by plain pointer and reference.
  auto composer = std::make_shared<Composer>(server.state_owner(), std::move(deps), std::move(clock));
  Server* s = &server;
  StateOwner* d = &server.state_owner();
  auto snapshot = [d] { return WriteJSON(200, ComposerSnapshot(*d)); };

  server.AddRoute("/api/composer", [s](const ApiRequest&) {
    if (s->hooks().open_composer) s->hooks().open_composer();
    return WriteJSON(200, Json{{"ok", true}});
  });
  server.AddRoute("/api/composer/state", [s, d, composer](const ApiRequest&) {
    std::string endpoint = CurrentEndpoint(*s);
    // This may wait for the hub within the request. If loading fails, the page still gets the
    // snapshot as it stands.
    composer->EnsureModels(endpoint);
    OrderedJson out = ComposerSnapshot(*d);
    out["endpoint"] = endpoint;
    return WriteJSON(200, out);
  });
  server.AddRoute("/api/composer/assistant", [d, snapshot](const ApiRequest& req) {
    int64_t id = 0;
    bool ok = DecodeBody(req, [&](const FieldReader& r) {
      if (const Json* v = r.Get("id")) {
        if (!v->is_number_integer()) throw FieldError("id ist keine ganze Zahl");
        // A plain cast would turn 18446744073709551615 into -1; the cap gives 9223372036854775807
        // instead. A missing id stays 0 and is refused below.
        id = v->is_number_unsigned()
                 ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                 : v->get<int64_t>();
      }
    });
    if (!ok || id == 0) return ErrorAnswer(Error("der Assistent fehlt", ErrorCode::kInvalidInput));
    SetAssistant(*d, id);
    return snapshot();
  });
  server.AddRoute("/api/composer/model", [d, snapshot](const ApiRequest& req) {
    std::string id;
    bool ok = DecodeBody(req, [&](const FieldReader& r) { r.Text("id", &id); });
    if (!ok || IsBlank(id)) return ErrorAnswer(Error("das Modell fehlt", ErrorCode::kInvalidInput));
    SetModel(*d, id);
    return snapshot();
  });
  server.AddRoute("/api/composer/send", [s, composer, snapshot](const ApiRequest& req) {
    std::string text;
    if (!DecodeBody(req, [&](const FieldReader& r) { r.Text("text", &text); }))
      return ErrorAnswer(Error("die Nachricht ist unvollständig", ErrorCode::kInvalidInput));
    // Send does not wait for the answer, so the snapshot usually shows the turn as running and the
    // page has to ask for the state again.
    Status st = composer->Send(text, composer->HubTurn([s] { return CurrentEndpoint(*s); }));
    if (!st.ok()) return ErrorAnswer(st.error());
    return snapshot();
  });
  return composer;
}

}  // namespace kolm::local
