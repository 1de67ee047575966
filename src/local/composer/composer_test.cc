/*
 * Runs the composer from route call to hub request: each test starts a real Server, calls its
 * routes through Dispatch and lets a scripted TestHub play the remote side. Results are checked in
 * two places, the state snapshot and the requests the hub recorded. The time for load retries
 * comes from clock_s, so a test moves it on instead of sleeping. A turn runs on a task of its own,
 * so tests wait with WaitIdle, WaitHeld or StateUntil before they read what it left behind.
 */
#include "local/composer/composer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "base/text.h"
#include "local/server/server.h"
#include "test_hub_composer.h"

namespace kolm::local {
namespace {

using Hub = testing::TestHub;
using Script = Hub::ComposerScript;

// The bots stand for three cases: 7 has a picture of its own, 9 has none and takes the space's,
// and 0 is no usable id and must not be listed.
const char kSpace[] =
    R"({"imageUrl":"/space.png","bots":[{"id":7,"name":"Ada","imageUrl":"/img/ada.png"},)"
    R"({"id":9,"name":"Bob","description":"Zweiter"},{"id":0,"name":"kein"}]})";
// The second model has no name and is shown under its id; the last one has no id and is dropped.
const char kModels[] = R"([{"id":"m1","name":"Claude","model":"claude-3"},)"
                       R"({"id":"m2","model":"gpt-4o"},{"name":"ohne id"}])";

class ComposerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start(nullptr, nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    // The endpoint hook wraps this address in blanks and a trailing slash, while ExpectLoaded
    // compares with the bare hub.url(), so the composer has to normalise it.
    std::string address = hub.url() + "/";
    server->SetHooks({.open_composer = [this] { ++opened; },
                      .endpoint = [address] { return " " + address + " "; },
                      .cookies = [](const std::string&) { return std::string("session=abc"); }});
    composer = RegisterComposerRoutes(*server, ComposerHubClient(), [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_s.load()));
    });
    clock_s = 100;
    // The script demands the very cookie that the cookies hook above returns; the two have to
    // change together.
    script->With([](Script::Data& d) {
      d.space = Json::parse(kSpace);
      d.models = Json::parse(kModels);
      d.require_cookie = "session=abc";
    });
  }
  // A test body may end with its turn still running, as the one about the refused second send
  // does. Waiting here keeps that task from outliving the hub and server it uses.
  void TearDown() override { composer->WaitIdle(); }

  // Dispatch runs the route in-process with the server's valid token. The check for a wrong token
  // in RouteInputErrors therefore has to bypass this helper.
  ApiResponse Call(const std::string& path, const std::string& body = "{}") {
    return server->Dispatch(ApiRequest{"POST", path, body}, server->token(), true);
  }
  // The state route is what loads assistants and models, so tests that need a chosen assistant
  // call it first. ComposerSnapshotJson shows the stored fields without starting a load.
  Json State() { return Json::parse(Call("/api/composer/state").body); }
  // Returns once the route has accepted or refused the text; the answer itself may still be on its
  // way.
  Json Send(const std::string& text, int want_status = 200) {
    ApiResponse r = Call("/api/composer/send", Json{{"text", text}}.dump());
    EXPECT_EQ(r.status, want_status) << r.body;
    return Json::parse(r.body);
  }
  // Polls the state until it shows what the test waits for; the answer streams on its own task.
  template <class F>
  Json StateUntil(F done) {
    Json s;
    // The assignment inside the predicate keeps the snapshot that was just judged, so the returned
    // value is the one that matched, or after a timeout the last one tried, with the failure
    // already recorded.
    if (!kolm::testing::WaitUntil([&] { return done(s = ComposerSnapshotJson()); }))
      ADD_FAILURE() << "the state never got there: " << s.dump();
    return s;
  }
  Json ComposerSnapshotJson() {
    return Json::parse(DumpCompact(ComposerSnapshot(server->state_owner())));
  }
  // Not for scripts that hold their answer: WaitIdle would wait for a turn that needs Release
  // first.
  Json Turn(const std::string& text) {
    Send(text);
    composer->WaitIdle();
    return ComposerSnapshotJson();
  }
  Json ChatBody(size_t i) { return Json::parse(hub.RequestsTo("/api/chat").at(i).body); }

  // The order of these members matters. script is made from hub, and destruction runs backwards,
  // so composer and server are let go before the hub they talk to.
  testing::TempHome home;
  Hub hub;
  std::shared_ptr<Script> script = hub.ServeComposer();
  std::unique_ptr<Server> server;
  std::shared_ptr<Composer> composer;
  std::atomic<int> opened{0};
  std::atomic<int64_t> clock_s{0};
};

TEST_F(ComposerTest, FreshStateWithoutHub) {
  Json s = ComposerSnapshotJson();
  // Before any load the empty lists are null rather than [], and both names fall back to the
  // personal assistant.
  EXPECT_EQ(s, Json::parse(R"({"messages":null,"state":"idle","label":"Bereit","detail":"",
      "model":"Persönlicher Assistent","models":null,"selectedModel":"","assistants":null,
      "selectedAssistant":0,"assistant":"Persönlicher Assistent","threadId":""})"));
  EXPECT_EQ(Call("/api/composer").body, "{\"ok\":true}\n");
  EXPECT_EQ(opened, 1);
}

// What a state request shows after loading from kSpace and kModels or their other shapes.
void ExpectLoaded(Hub& hub, const Json& s) {
  EXPECT_EQ(s["endpoint"], hub.url());
  // Ada has no description and so no such key, Bob falls back to the space's picture, and the bot
  // with id 0 is gone.
  EXPECT_EQ(s["assistants"], Json::parse(R"([
      {"id":7,"name":"Ada","spaceId":"sp 1","image":"/img/ada.png"},
      {"id":9,"name":"Bob","description":"Zweiter","spaceId":"sp 1","image":"/space.png"}])"));
  // Nobody has chosen anything yet, so the first assistant and the first model become the
  // selection.
  EXPECT_EQ(s["selectedAssistant"], 7);
  EXPECT_EQ(s["assistant"], "Ada");
  EXPECT_EQ(s["models"], Json::parse(R"([{"id":"m1","name":"Claude","model":"claude-3"},
      {"id":"m2","name":"m2","model":"gpt-4o"}])"));
  EXPECT_EQ(s["selectedModel"], "m1");
  EXPECT_EQ(s["model"], "Claude");
  auto models = hub.RequestsTo("/api/trpc/bot.listConfiguredModels");
  ASSERT_FALSE(models.empty());
  // The target is compared as sent: in the query the blank of "sp 1" is a plus, whereas in a path
  // it has to be %20.
  EXPECT_EQ(models[0].target,
            "/api/trpc/bot.listConfiguredModels?input=%7B%22spaceId%22%3A%22sp+1%22%7D");
  EXPECT_EQ(models[0].Header("Cookie"), "session=abc");
}

TEST_F(ComposerTest, StateLoadsAssistantsAndModelsOnce) {
  ExpectLoaded(hub, State());
  // The lookup takes the decoded path, while target keeps the encoded form that went over the
  // wire.
  EXPECT_EQ(hub.RequestsTo("/api/spaces/sp 1").front().target, "/api/spaces/sp%201");
  // Loaded once; later polls ask the hub nothing.
  size_t calls = hub.Requests().size();
  State();
  // Sixty seconds lie far beyond the eight-second retry wait, so a load that was merely postponed
  // would show up as an extra call.
  clock_s += 60;
  State();
  EXPECT_EQ(hub.Requests().size(), calls);
}

TEST_F(ComposerTest, StateLoadsFromTheProcedureAnswerShapes) {
  // Everything in the procedure shape: the models only for the wrapped input, the assistants
  // only from space.getSpace.
  script->With([](Script::Data& d) {
    d.shape = testing::Shape::kJson;
    d.me_in_procedure = true;
    d.space_by_procedure = true;
    d.models_input_wrapped = true;
  });
  ExpectLoaded(hub, State());
  auto models = hub.RequestsTo("/api/trpc/bot.listConfiguredModels");
  // The plain input brings no models here, so FetchConfiguredModels asks a second time with the
  // input wrapped in "json".
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].target, "/api/trpc/bot.listConfiguredModels?input=" +
                                  FormEscape(R"({"json":{"spaceId":"sp 1"}})"));
}

TEST_F(ComposerTest, FailedLoadIsRetriedOnlyAfterEightSeconds) {
  script->With([](Script::Data& d) { d.me_failures = 1; });
  Json s = State();
  EXPECT_EQ(s["assistants"], nullptr);
  // The failed /api/me ends the whole load: no request for the space or the models follows it.
  EXPECT_EQ(hub.Requests().size(), 1u);
  // The first attempt was at second 100. At 107 only seven seconds have passed and the hub is left
  // alone; at 108 the eight are full and the load runs again.
  clock_s += 7;
  State();
  EXPECT_EQ(hub.Requests().size(), 1u);
  clock_s += 1;
  s = State();
  EXPECT_EQ(s["assistant"], "Ada");
  EXPECT_EQ(s["model"], "Claude");
}

TEST_F(ComposerTest, NoModelsEndsTheAttemptsUntilTheAssistantChanges) {
  script->With([](Script::Data& d) { d.models = Json::array(); });
  Json s = State();
  EXPECT_EQ(s["models"], nullptr);
  EXPECT_EQ(s["model"], "Persönlicher Assistent");
  size_t calls = hub.Requests().size();
  // An empty list is an answer, not a failure, so even after the retry wait is long over the hub
  // is not asked again.
  clock_s += 30;
  State();
  EXPECT_EQ(hub.Requests().size(), calls);
  Call("/api/composer/assistant", R"({"id":9})");
  State();
  // The first load already made two calls, one for each input form, as both came back empty. Only
  // a count above two shows that choosing Bob started a new attempt.
  EXPECT_GT(hub.Count("/api/trpc/bot.listConfiguredModels"), 2u);
}

TEST_F(ComposerTest, AConversationKeepsOneThreadAndSendsLaterTurnsAsNewMessages) {
  State();
  script->Chats(
      {{200, {"data: {\"type\":\"text-delta\",\"delta\":\"**Hallo**\"}\n", "data: [DONE]\n"}}});
  Json s = Turn("  Hallo?  ");
  EXPECT_EQ(s["state"], "ok");
  EXPECT_EQ(s["label"], "Status in Ordnung");
  EXPECT_EQ(s["messages"], Json::parse(R"([{"role":"user","text":"Hallo?"},
      {"role":"assistant","text":"**Hallo**","parts":[{"kind":"text","text":"**Hallo**"}]}])"));
  EXPECT_EQ(s["model"], "Ada");  // the stream named no model
  std::string thread = s["threadId"];
  EXPECT_EQ(thread.size(), 16u);

  Json first = ChatBody(0);
  EXPECT_EQ(first["id"], thread);
  EXPECT_EQ(first["botId"], 7);
  EXPECT_EQ(first["spaceId"], "sp 1");
  EXPECT_EQ(first["selectedModelId"], "m1");
  // Checked before the indexing below, because operator[] on a non-const Json would silently
  // insert a missing key.
  ASSERT_TRUE(first.contains("messages"));
  EXPECT_FALSE(first.contains("newMessages"));
  EXPECT_EQ(first["messages"][0]["role"], "user");
  EXPECT_EQ(first["messages"][0]["parts"], Json::parse(R"([{"type":"text","text":"Hallo?"}])"));
  EXPECT_EQ(hub.RequestsTo("/api/chat")[0].Header("Cookie"), "session=abc");

  // This stream has no [DONE] line and still ends the turn well. It names a model, which replaces
  // the assistant's name shown after the first turn.
  script->Chats({{200, {"data: {\"delta\":\"Zwei\",\"model\":\"claude-3\"}\n"}}});
  s = Turn("Noch was");
  EXPECT_EQ(s["threadId"], thread);
  EXPECT_EQ(s["model"], "claude-3");
  EXPECT_EQ(s["messages"].size(), 4u);
  Json second = ChatBody(1);
  EXPECT_EQ(second["id"], thread);
  EXPECT_FALSE(second.contains("messages"));
  ASSERT_TRUE(second.contains("newMessages"));
  // A later turn sends its new message under an id of its own; the unchanged thread id links it to
  // the earlier one.
  EXPECT_NE(second["newMessages"][0]["id"], first["messages"][0]["id"]);
}

TEST_F(ComposerTest, PartsShowWhileTheAnswerStillArrives) {
  State();
  // The 1 after the chunks holds the answer once one chunk is out, so the half-finished line can
  // be inspected: the first passage and the running tool call are there, " nach." is not.
  script->Chats(
      {{200,
        {"0:\"Ich "
         "schaue\"\n9:{\"toolCallId\":\"t\",\"toolName\":\"suche\",\"args\":{\"query\":\"x\"}}\n",
         "0:\" nach.\"\n"},
        1}});
  // The transcript has a lock of its own: a streamed answer never makes the settings snapshot
  // stale.
  const uint64_t generation = server->state_owner().mu.generation();
  Send("Los");
  ASSERT_TRUE(script->WaitHeld());
  // By the time the script is held, the user line and the assistant line both exist, so index 1 is
  // valid from the first poll on.
  Json s = StateUntil([](const Json& j) { return j["messages"][1].contains("parts"); });
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["messages"][1]["parts"], Json::parse(R"([{"kind":"text","text":"Ich schaue"},
      {"kind":"tool","name":"suche","state":"running","detail":"x"}])"));
  script->Release();
  composer->WaitIdle();
  s = ComposerSnapshotJson();
  EXPECT_EQ(s["messages"][1]["text"], "Ich schaue nach.");
  // Text after a tool call opens a new part, giving text, tool, text, while the line's own text
  // joins both passages.
  EXPECT_EQ(s["messages"][1]["parts"].size(), 3u);
  // This counter belongs to the lock of StateOwner; it is not ComposerState::generation, which
  // counts transcript resets.
  EXPECT_EQ(server->state_owner().mu.generation(), generation);
}

// The transcript grows by what each read adds; chunks that cut a character in two, a tool call
// that ends after it was shown and an answer that breaks off must still leave the whole line.
TEST_F(ComposerTest, AStreamedLineHoldsEverythingHandedOn) {
  State();
  // The first chunk ends after C3, the first byte of "ü", and the second brings its BC. The second
  // chunk in turn ends two bytes into the four-byte emoji F0 9F 98 80. The 2 holds the answer
  // after these two chunks, and true breaks it off once the last is out.
  script->Chats({{200,
                  {"0:\"Gr\xc3", "\xbc\xc3\x9f\"\n9:{\"toolCallId\":\"t\",\"toolName\":\"suche\"}\n0:\"e \xf0\x9f",
                   "\x98\x80\"\ndata: {\"type\":\"tool-output-available\",\"toolCallId\":\"t\"}\n0:\"!\"\n",
                   "9:{\"toolCallId\":\"u\",\"toolName\":\"zwei\"}\n"},
                  2, true}});
  Send("Los");
  ASSERT_TRUE(script->WaitHeld());
  Json s = StateUntil([](const Json& j) { return j["messages"][1].contains("parts"); });
  // The line that starts with "e " has not ended yet, so neither its letter nor the half emoji may
  // be visible.
  EXPECT_EQ(s["messages"][1]["text"], "Gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(s["messages"][1]["parts"], Json::parse(R"([{"kind":"text","text":"Gr\u00fc\u00df"},
      {"kind":"tool","name":"suche","state":"running"}])"));
  script->Release();
  composer->WaitIdle();
  s = ComposerSnapshotJson();
  EXPECT_EQ(s["state"], "failed");
  // The literal is split before the "e" because \x9fe would be read as one hex escape.
  EXPECT_EQ(s["messages"][1]["text"], "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80!");
  // Tool t turns to done in its old place between the texts; u never got a result, and the
  // broken-off turn leaves it running.
  EXPECT_EQ(s["messages"][1]["parts"], Json::parse(R"([{"kind":"text","text":"Gr\u00fc\u00df"},
      {"kind":"tool","name":"suche","state":"done"},{"kind":"text","text":"e \ud83d\ude00!"},
      {"kind":"tool","name":"zwei","state":"running"}])"));
}

TEST_F(ComposerTest, ASecondSendWhileATurnRunsIsRefused) {
  State();
  // Held at 0, before any chunk, so the first turn is certain to be running when the second text
  // arrives.
  script->Chats({{200, {"0:\"a\"\n"}, 0}});
  Send("eins");
  ASSERT_TRUE(script->WaitHeld());
  Json refused = Send("zwei", 400);
  EXPECT_EQ(refused, Json({{"error", "Eine Antwort läuft bereits."}}));
  // The two lines are those of the first turn; a refused text must not leave one behind.
  EXPECT_EQ(ComposerSnapshotJson()["messages"].size(), 2u);
  script->Release();
}

TEST_F(ComposerTest, AnAssistantSwitchDuringATurnDropsItsAnswer) {
  State();
  // The chat scripts are used in order: the held one for the turn that is dropped, the other for
  // Bob's turn.
  script->Chats({{200, {"0:\"alt\"\n"}, 0}, {200, {"0:\"neu\"\n"}}});
  Send("eins");
  ASSERT_TRUE(script->WaitHeld());
  std::string old_thread = ComposerSnapshotJson()["threadId"];
  Json same = Json::parse(Call("/api/composer/assistant", R"({"id":7})").body);
  EXPECT_EQ(same["messages"].size(), 2u);  // the chosen one again: nothing resets
  Json s = Json::parse(Call("/api/composer/assistant", R"({"id":9})").body);
  EXPECT_EQ(s["messages"], nullptr);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["assistant"], "Bob");
  EXPECT_EQ(s["threadId"], "");
  EXPECT_EQ(s["models"], nullptr);
  // Now the old turn gets its "alt", but the transcript was reset after it began, so the snapshot
  // must stay exactly as the switch left it.
  script->Release();
  composer->WaitIdle();
  EXPECT_EQ(ComposerSnapshotJson(), s);

  State();  // models for Bob
  s = Turn("zwei");
  EXPECT_EQ(s["messages"][1]["text"], "neu");
  EXPECT_NE(s["threadId"], old_thread);
  Json body = ChatBody(1);
  EXPECT_EQ(body["botId"], 9);
  // The switch cleared the thread, so this counts as a first turn again and uses "messages", not
  // "newMessages".
  EXPECT_TRUE(body.contains("messages"));
}

TEST_F(ComposerTest, AFailedTurnShowsItsMessageInTheAssistantLine) {
  // An empty line means that the assistant line shows the error message itself; otherwise it is
  // the partial text that has to survive.
  struct Case {
    Script::Chat chat;
    std::string message;
    std::string line;
  } cases[] = {
      {{500, {"  kaputt  "}}, "der Chat hat abgelehnt (500): kaputt", ""},
      {{200, {"Es ist 10:30 Uhr."}},
       "der Assistent hat keine Antwort geliefert: Es ist 10:30 Uhr.",
       ""},
      // The hub stops in the middle: what came stays, the turn fails and nothing hangs.
      {{200, {"0:\"Teil\"\n"}, -1, true}, "Die Instanz ist nicht erreichbar.", "Teil"},
  };
  State();
  // In the first case the body is trimmed to "kaputt" for the message. The second body contains
  // "0:" in the middle of a sentence, which must not pass for a stream line with text.
  for (const auto& c : cases) {
    script->Chats({c.chat});
    Json s = Turn("Frage");
    Json line = s["messages"].back();
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["label"], "Status fehlgeschlagen");
    EXPECT_EQ(s["detail"], c.message);
    EXPECT_EQ(line["text"], c.line.empty() ? c.message : c.line);
  }
}

TEST_F(ComposerTest, ATurnWithAKnownAssistantSurvivesAFailedLookup) {
  State();
  // So many failures outlast the turn. The bot and space stored by State() are then all it has to
  // go on, and they suffice.
  script->With([](Script::Data& d) { d.me_failures = 1000; });
  Json s = Turn("Hallo");
  EXPECT_EQ(s["state"], "ok");
  EXPECT_EQ(ChatBody(0)["botId"], 7);
  EXPECT_EQ(ChatBody(0)["spaceId"], "sp 1");
}

TEST_F(ComposerTest, WithoutAssistantTheLookupErrorEndsTheTurn) {
  // No State() comes first, so no assistant is known. The answer succeeds with 200 but holds no
  // space id, which ends the turn before a chat request is made.
  hub.Answer("GET", "/api/me", 200, "{}");
  Json s = Turn("Hallo");
  EXPECT_EQ(s["detail"], "die Anmeldung wurde nicht erkannt (200)");
  EXPECT_EQ(hub.Count("/api/chat"), 0u);
}

TEST_F(ComposerTest, RouteInputErrors) {
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/composer/assistant", "kaputt", "der Assistent fehlt"},
      {"/api/composer/assistant", R"({"id":0})", "der Assistent fehlt"},
      {"/api/composer/assistant", R"({"id":"7"})", "der Assistent fehlt"},
      {"/api/composer/model", R"({"id":"  "})", "das Modell fehlt"},
      {"/api/composer/model", R"({"id":3})", "das Modell fehlt"},
      {"/api/composer/send", R"({"text":1})", "die Nachricht ist unvollständig"},
      {"/api/composer/send", R"({"text":" \n "})", "Die Nachricht ist leer."},
  };
  // The bodies cover broken JSON, an id of zero, values of the wrong type such as "7" for a
  // number, and blank text; each must end in a 400 with its exact message.
  for (const auto& c : cases) {
    ApiResponse r = Call(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(r.body), Json({{"error", c.error}})) << c.path << " " << c.body;
  }
  EXPECT_EQ(server->Dispatch(ApiRequest{"POST", "/api/composer/state", ""}, "x", true).status, 401);
}

TEST_F(ComposerTest, ModelChoice) {
  State();
  Json s = Json::parse(Call("/api/composer/model", R"({"id":"m2"})").body);
  EXPECT_EQ(s["selectedModel"], "m2");
  // The model has no name of its own, so its label is its id.
  EXPECT_EQ(s["model"], "m2");
  s = Json::parse(Call("/api/composer/model", R"({"id":" fremd "})").body);
  // An id that is not in the list is kept as sent, blanks included. The list has no name for it,
  // so the label stays at the model chosen before.
  EXPECT_EQ(s["selectedModel"], " fremd ");
  EXPECT_EQ(s["model"], "m2");
  EXPECT_FALSE(s.contains("endpoint"));
  Turn("x");
  EXPECT_EQ(ChatBody(0)["selectedModelId"], " fremd ");
}

}  // namespace
}  // namespace kolm::local
