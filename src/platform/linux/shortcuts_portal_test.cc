// The portal conversation against python-dbusmock serving tests/fixtures/shortcuts_portal.py on
// a private bus without service activation, so no real portal can answer instead.
#include "platform/linux/shortcuts_portal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "base/testing/wait.h"

// Must be declared outside the namespaces, or it would name a different variable than the C
// library's.
extern char** environ;

namespace kolm::platform {
namespace {

using kolm::testing::WaitUntil;
using Kind = PortalOutcome::Kind;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A main context of its own on a thread, as the GTK main thread is in the program.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // As the thread default, this context receives the callbacks of D-Bus calls and
      // subscriptions made on this thread.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    // Quitting from inside the loop cannot come too early: a quit sent before g_main_loop_run has
    // started would have no effect, and join would wait forever.
    Run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs fn on the loop's thread and waits for it.
  void Run(std::function<void()> fn) {
    // The job can live in this stack frame because Run does not return before done is set. The
    // source that g_main_context_invoke queues waits until the loop runs; called on the loop's own
    // thread, fn runs at once.
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    } job{std::move(fn), {}};
    auto ran = job.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    ran.wait();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class ShortcutsPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_daemon_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_daemon_);
    // Only now: the first bus forks GLib's watcher process, and a fork while the loop's thread
    // holds one of GLib's locks leaves the watcher hung, holding the test's output open.
    loop_.emplace();
    GError* err = nullptr;
    // A connection of its own rather than GLib's shared one. The message bus flag makes GIO
    // register with the bus and so obtain the unique name that HandlePath builds paths from.
    bus_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_daemon_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_TRUE(bus_) << err->message;
  }

  void TearDown() override {
    // Destroyed first and on the loop's thread, while connection and loop still exist; after this
    // no portal callback can touch the fixture.
    if (portal_) loop_->Run([this] { portal_.reset(); });
    // Above 0 only while there is a child to stop; kill with pid 0 would signal the test's own
    // process group.
    if (mock_ > 0) {
      kill(mock_, SIGTERM);
      waitpid(mock_, nullptr, 0);
    }
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_test_dbus_down(bus_daemon_);
    g_object_unref(bus_daemon_);
  }

  // python-dbusmock with the given arguments after "-m dbusmock", owning the portal's name.
  void StartMock(std::vector<std::string> args) {
    ChildLaunch launch;
    launch.program = "/usr/bin/python3";
    launch.argv = {"python3", "-m", "dbusmock"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    // Copied after g_test_dbus_up has set DBUS_SESSION_BUS_ADDRESS, so the mock joins the private
    // bus.
    for (char** e = environ; *e; ++e) launch.env.emplace_back(*e);
    launch.stderr_fd = 2;
    auto pid = SpawnChild(launch);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    mock_ = pid.value();
    // Without this wait the probe could run before the name has an owner and report kNoPortal.
    ASSERT_TRUE(WaitUntil([&] { return NameOwned(); })) << "the mock never owned its name";
  }

  void StartPortal(const std::string& params) {
    StartMock({"--template", KOLM_PORTAL_TEMPLATE, "-p", params});
  }

  // Asks the bus daemon, not the mock, so it gets an answer before the mock is up; a failed call
  // counts as not owned.
  bool NameOwned() {
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

  // Calls to a method of a mock object, each as its argument tuple.
  std::vector<VariantPtr> MockCalls(const std::string& path, const char* method) {
    // Each logged call is a pair of timestamp and argument array; child 1 is the array, whose
    // elements are variants that still have to be unboxed. No reply gives an empty list.
    std::vector<VariantPtr> out;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.portal.Desktop", path.c_str(), "org.freedesktop.DBus.Mock",
        "GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return out;
    VariantPtr calls(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
      VariantPtr call(g_variant_get_child_value(calls.get(), i));
      out.emplace_back(g_variant_get_child_value(call.get(), 1));
    }
    return out;
  }

  void MockCall(const char* method, GVariant* params) {
    GError* err = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Mock", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &err));
    ASSERT_TRUE(reply) << method << ": " << err->message;
  }

  void MakePortal(const std::string& app_id = "io.kolm.Desktop",
                  std::chrono::milliseconds list_wait = std::chrono::seconds(10)) {
    loop_->Run([this, app_id, list_wait] {
      std::vector<ShortcutsPortal::Shortcut> shortcuts;
      for (const auto& k : FixedHotkeys())
        shortcuts.push_back({k.portal_id, k.description, k.preferred_trigger});
      portal_ = std::make_unique<ShortcutsPortal>(
          bus_, app_id, shortcuts,
          [this](const PortalOutcome& o) {
            std::lock_guard<std::mutex> lock(mu_);
            outcomes_.push_back(o);
          },
          [this](const std::string& id, const std::string& token) {
            std::lock_guard<std::mutex> lock(mu_);
            activated_.push_back(token.empty() ? id : id + " " + token);
          },
          list_wait);
    });
  }

  // Returns a copy, so a test can look at it while the loop's thread adds more.
  std::vector<PortalOutcome> Outcomes() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_;
  }
  std::vector<std::string> Activated() {
    std::lock_guard<std::mutex> lock(mu_);
    return activated_;
  }
  // True once the last outcome is a final one: an empty list or a lone kPending is false, kPending
  // then kBound is true, and so is a lone kRefused.
  bool Settled() {
    auto o = Outcomes();
    return !o.empty() && o.back().kind != Kind::kPending;
  }

  // The ids of a shortcut list as a call carried it.
  static std::vector<std::string> Ids(GVariant* list) {
    std::vector<std::string> out;
    for (gsize i = 0; list && i < g_variant_n_children(list); ++i) {
      const char* id = nullptr;
      g_variant_get_child(list, i, "(&s@a{sv})", &id, nullptr);
      out.push_back(id);
    }
    return out;
  }

  // The ids each BindShortcuts call asked for.
  std::vector<std::vector<std::string>> BindsAsked() {
    std::vector<std::vector<std::string>> out;
    for (auto& call : MockCalls("/org/freedesktop/portal/desktop", "BindShortcuts")) {
      VariantPtr boxed(g_variant_get_child_value(call.get(), 1));
      VariantPtr list(g_variant_get_variant(boxed.get()));
      out.push_back(Ids(list.get()));
    }
    return out;
  }

  void StopMock() {
    loop_->Run([this] { portal_.reset(); });
    kill(mock_, SIGTERM);
    waitpid(mock_, nullptr, 0);
    mock_ = 0;
    ASSERT_TRUE(WaitUntil([&] { return !NameOwned(); }));
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.clear();
  }

  static std::string Describe(const std::vector<PortalOutcome>& outcomes) {
    std::string s;
    for (const auto& o : outcomes) {
      s += "[" + std::to_string(static_cast<int>(o.kind));
      for (const auto& b : o.bound) s += " " + b.id + "=" + b.trigger;
      s += " " + o.error + "]";
    }
    return s;
  }

  GTestDBus* bus_daemon_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  pid_t mock_ = 0;
  std::optional<LoopThread> loop_;
  std::unique_ptr<ShortcutsPortal> portal_;
  std::mutex mu_;
  std::vector<PortalOutcome> outcomes_;
  std::vector<std::string> activated_;
};

// A portal that drops CreateSession's shortcuts (as those that bind on BindShortcuts do): the
// request carries both shortcuts with their preferred keys on the session the portal made, whose
// token is the same at every start; a press reaches the callback, a change of one key in the
// desktop's settings comes as a new outcome with both, and the end of the object closes the
// session.
TEST_F(ShortcutsPortalTest, BindsBothAndHearsPresses) {
  StartPortal(R"({"triggers": {"composer": "Strg+Umschalt+J"}})");
  MakePortal();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
  auto outcomes = Outcomes();
  ASSERT_EQ(outcomes.size(), 2u) << Describe(outcomes);
  EXPECT_EQ(outcomes[0].kind, Kind::kPending);
  EXPECT_EQ(outcomes[1].kind, Kind::kBound);
  ASSERT_EQ(outcomes[1].bound.size(), 2u);
  EXPECT_EQ(outcomes[1].bound[0].id, "composer");
  EXPECT_EQ(outcomes[1].bound[0].trigger, "Strg+Umschalt+J");
  EXPECT_EQ(outcomes[1].bound[1].id, "settings");
  EXPECT_EQ(outcomes[1].bound[1].trigger, "CTRL+comma");

  auto creates = MockCalls("/org/freedesktop/portal/desktop", "CreateSession");
  ASSERT_EQ(creates.size(), 1u);
  const char* session_token = nullptr;
  VariantPtr create_options(g_variant_get_child_value(creates[0].get(), 0));
  VariantPtr create_dict(g_variant_get_variant(create_options.get()));
  ASSERT_TRUE(g_variant_lookup(create_dict.get(), "session_handle_token", "&s", &session_token));
  EXPECT_STREQ(session_token, "kolm");
  ASSERT_TRUE(g_variant_lookup(create_dict.get(), "handle_token", "&s", nullptr));
  VariantPtr created(
      g_variant_lookup_value(create_dict.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  EXPECT_EQ(Ids(created.get()), (std::vector<std::string>{"composer", "settings"}));

  auto binds = MockCalls("/org/freedesktop/portal/desktop", "BindShortcuts");
  ASSERT_EQ(binds.size(), 1u);
  ASSERT_EQ(g_variant_n_children(binds[0].get()), 4u);
  auto arg = [&](gsize i) {
    VariantPtr boxed(g_variant_get_child_value(binds[0].get(), i));
    return VariantPtr(g_variant_get_variant(boxed.get()));
  };
  VariantPtr session = arg(0);
  std::string session_path = g_variant_get_string(session.get(), nullptr);
  EXPECT_EQ(session_path.substr(session_path.rfind('/') + 1), session_token);
  VariantPtr shortcuts = arg(1);
  ASSERT_TRUE(g_variant_is_of_type(shortcuts.get(), G_VARIANT_TYPE("a(sa{sv})")));
  ASSERT_TRUE(g_variant_equal(shortcuts.get(), created.get()));
  const struct {
    const char *id, *description, *trigger;
  } want[] = {{"composer", "Composer öffnen", "CTRL+SHIFT+j"},
              {"settings", "Einstellungen öffnen", "CTRL+comma"}};
  ASSERT_EQ(g_variant_n_children(shortcuts.get()), 2u);
  for (gsize i = 0; i < 2; ++i) {
    const char* id = nullptr;
    GVariant* raw = nullptr;
    g_variant_get_child(shortcuts.get(), i, "(&s@a{sv})", &id, &raw);
    VariantPtr props(raw);
    const char *description = nullptr, *trigger = nullptr;
    EXPECT_STREQ(id, want[i].id);
    ASSERT_TRUE(g_variant_lookup(props.get(), "description", "&s", &description));
    ASSERT_TRUE(g_variant_lookup(props.get(), "preferred_trigger", "&s", &trigger));
    EXPECT_STREQ(description, want[i].description);
    EXPECT_STREQ(trigger, want[i].trigger);
  }
  VariantPtr parent = arg(2);
  EXPECT_STREQ(g_variant_get_string(parent.get(), nullptr), "");
  VariantPtr bind_options = arg(3);
  EXPECT_TRUE(g_variant_lookup(bind_options.get(), "handle_token", "&s", nullptr));

  MockCall("Activate", g_variant_new("(s)", "composer"));
  MockCall("Activate", g_variant_new("(s)", "settings"));
  ASSERT_TRUE(WaitUntil([&] { return Activated().size() == 2; })) << Activated().size();
  EXPECT_EQ(Activated(), (std::vector<std::string>{"composer token-composer", "settings"}));

  GVariantBuilder triggers;
  g_variant_builder_init(&triggers, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&triggers, "{ss}", "settings", "Alt+K");
  MockCall("ChangeTriggers", g_variant_new("(a{ss})", &triggers));
  ASSERT_TRUE(WaitUntil([&] { return Outcomes().size() == 3; })) << Describe(Outcomes());
  outcomes = Outcomes();
  EXPECT_EQ(outcomes[2].kind, Kind::kBound);
  EXPECT_EQ(Describe({outcomes[2]}), "[2 composer=Strg+Umschalt+J settings=Alt+K ]");

  loop_->Run([this] { portal_.reset(); });
  EXPECT_TRUE(WaitUntil([&] { return MockCalls(session_path, "Close").size() == 1; }))
      << "the session was not closed";
}

// What the portal answers becomes the outcome, whether its Response comes after the method's
// reply, as from a desktop, or before it, which only a subscription made beforehand catches.
// Where the session's answer does not name its shortcuts, the list of what the desktop kept from
// an earlier start does. BindShortcuts asks only for what neither named, and is not called at
// all when they have everything (a desktop may open its shortcut settings for that call); a list
// that fails or never comes leaves both to bind.
TEST_F(ShortcutsPortalTest, AnswersBecomeOutcomes) {
  using Ids = std::vector<std::string>;
  using std::chrono::milliseconds;
  const Ids both = {"composer", "settings"};
  const struct {
    const char* params;
    std::vector<Kind> kinds;
    Ids bound;
    std::vector<Ids> binds;  // what each BindShortcuts asked for
    size_t lists;            // ListShortcuts calls
    milliseconds list_wait = std::chrono::seconds(10);
  } cases[] = {
      {R"({})", {Kind::kPending, Kind::kBound}, both, {both}, 1},
      {R"({"early": true})", {Kind::kPending, Kind::kBound}, both, {both}, 1},
      {R"({"early": true, "bind": ["settings"]})",
       {Kind::kPending, Kind::kBound},
       {"settings"},
       {both},
       1},
      {R"({"bind": []})", {Kind::kPending, Kind::kBound}, {}, {both}, 1},
      {R"({"bind_response": 1})", {Kind::kPending, Kind::kRefused}, {}, {both}, 1},
      {R"({"bind_response": 2, "early": true})", {Kind::kPending, Kind::kFailed}, {}, {both}, 1},
      {R"({"session_response": 1})", {Kind::kRefused}, {}, {}, 0},
      {R"({"session_response": 2})", {Kind::kFailed}, {}, {}, 0},
      {R"({"create_binds": ["composer", "settings"]})", {Kind::kBound}, both, {}, 0},
      {R"({"create_binds": ["composer", "settings"], "early": true})", {Kind::kBound}, both, {}, 0},
      // Listed without a key is still an answer: asking again would change nothing.
      {R"({"create_binds": ["composer", "settings"], "triggers": {"settings": ""}})",
       {Kind::kBound},
       both,
       {},
       0},
      {R"({"create_binds": ["settings"]})",
       {Kind::kPending, Kind::kBound},
       {"settings", "composer"},
       {{"composer"}},
       0},
      {R"({"create_binds": []})", {Kind::kPending, Kind::kBound}, both, {both}, 0},
      {R"({"remembered": {"composer": "Ctrl+Shift+J", "settings": "Ctrl+,"}})",
       {Kind::kBound},
       both,
       {},
       1},
      {R"({"remembered": {"composer": "Ctrl+Shift+J", "settings": "Ctrl+,"}, "early": true})",
       {Kind::kBound},
       both,
       {},
       1},
      {R"({"remembered": {"settings": "Ctrl+,"}})",
       {Kind::kPending, Kind::kBound},
       {"settings", "composer"},
       {{"composer"}},
       1},
      {R"({"remembered": {"composer": "Ctrl+Shift+J"}, "list_response": 2})",
       {Kind::kPending, Kind::kBound},
       both,
       {both},
       1},
      {R"({"remembered": {"composer": "Ctrl+Shift+J"}, "list_silent": true})",
       {Kind::kPending, Kind::kBound},
       both,
       {both},
       1,
       milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    StartPortal(c.params);
    MakePortal("io.kolm.Desktop", c.list_wait);
    ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
    auto outcomes = Outcomes();
    std::vector<Kind> kinds;
    for (const auto& o : outcomes) kinds.push_back(o.kind);
    EXPECT_EQ(kinds, c.kinds) << Describe(outcomes);
    std::vector<std::string> bound;
    for (const auto& b : outcomes.back().bound) bound.push_back(b.id);
    EXPECT_EQ(bound, c.bound);
    EXPECT_EQ(BindsAsked(), c.binds);
    EXPECT_EQ(MockCalls("/org/freedesktop/portal/desktop", "ListShortcuts").size(), c.lists);
    StopMock();
  }
}

// Where the portal has a registry the program names its desktop entry there before anything
// else; where it has none it carries on, and a portal that insists on an app id then says so.
TEST_F(ShortcutsPortalTest, RegistersWhereTheRegistryIs) {
  const struct {
    const char* params;
    std::string app_id;
    Kind kind;
    std::vector<std::string> asked;  // Register's calls
    std::string error;
  } cases[] = {
      {R"({"registry": true, "require_app_id": true})",
       "io.kolm.Desktop",
       Kind::kBound,
       {"io.kolm.Desktop"},
       ""},
      {R"({})", "io.kolm.Desktop", Kind::kBound, {"io.kolm.Desktop"}, ""},
      {R"({"registry": true})", "", Kind::kBound, {}, ""},
      {R"({"require_app_id": true})",
       "io.kolm.Desktop",
       Kind::kFailed,
       {"io.kolm.Desktop"},
       "An app id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    StartPortal(c.params);
    MakePortal(c.app_id);
    ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
    EXPECT_EQ(Outcomes().back().kind, c.kind) << Describe(Outcomes());
    EXPECT_EQ(Outcomes().back().error, c.error);
    std::vector<std::string> asked;
    for (auto& call : MockCalls("/org/freedesktop/portal/desktop", "Register")) {
      VariantPtr boxed(g_variant_get_child_value(call.get(), 0));
      VariantPtr id(g_variant_get_variant(boxed.get()));
      asked.push_back(g_variant_get_string(id.get(), nullptr));
    }
    EXPECT_EQ(asked, c.asked);
    StopMock();
  }
}

// Nobody owns the portal's name, or a portal without global shortcuts does (as Debian 12's
// GNOME offers it).
TEST_F(ShortcutsPortalTest, NoPortal) {
  MakePortal();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
  EXPECT_EQ(Outcomes().size(), 1u);
  EXPECT_EQ(Outcomes().back().kind, Kind::kNoPortal);
  loop_->Run([this] { portal_.reset(); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.clear();
  }

  // This mock owns the name and path but has only the Settings interface, so the probe reaches it
  // and still gets an error.
  StartMock({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
             "org.freedesktop.portal.Settings"});
  MakePortal();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
  EXPECT_EQ(Outcomes().size(), 1u);
  EXPECT_EQ(Outcomes().back().kind, Kind::kNoPortal);
  EXPECT_TRUE(MockCalls("/org/freedesktop/portal/desktop", "CreateSession").empty());
}

// Presses for another session are someone else's.
TEST_F(ShortcutsPortalTest, IgnoresOtherSessions) {
  StartPortal("{}");
  MakePortal();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); })) << Describe(Outcomes());
  // From the portal's own name, so only the session tells it apart.
  GVariantBuilder args;
  // EmitSignal takes the arguments boxed, one variant each, to match the signature osta{sv}:
  // session, shortcut, timestamp, options.
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v",
                        g_variant_new_object_path("/org/freedesktop/portal/desktop/session/1_1/x"));
  g_variant_builder_add(&args, "v", g_variant_new_string("composer"));
  g_variant_builder_add(&args, "v", g_variant_new_uint64(0));
  g_variant_builder_add(&args, "v", g_variant_new("a{sv}", nullptr));
  MockCall("EmitSignal", g_variant_new("(sssav)", "org.freedesktop.portal.GlobalShortcuts",
                                       "Activated", "osta{sv}", &args));
  // A genuine press follows as a marker. Signals of one sender arrive in order, so once settings
  // is here the foreign composer press has already been handled, and its absence is shown without
  // a fixed wait.
  MockCall("Activate", g_variant_new("(s)", "settings"));
  ASSERT_TRUE(WaitUntil([&] { return !Activated().empty(); }));
  EXPECT_EQ(Activated(), (std::vector<std::string>{"settings"}));
}

}  // namespace
}  // namespace kolm::platform
