#include "platform/linux/shortcuts_portal.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/random.h"

namespace kolm::platform {
namespace {

constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kIface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestIface[] = "org.freedesktop.portal.Request";
constexpr char kSessionIface[] = "org.freedesktop.portal.Session";
constexpr char kRegistryIface[] = "org.freedesktop.host.portal.Registry";
// Fixed, since some desktops name the shortcuts' group after it: a new token at every start
// would leave the keys with the group of the first start, and the new group with none.
constexpr char kSessionToken[] = "kolm";

// Request and session objects are named from our unique bus name and a token we choose, so the
// Response signal can be subscribed to before the call that triggers it.
std::string HandlePath(GDBusConnection* bus, std::string_view kind, const std::string& token) {
  // ":1.42" becomes "1_42", since an element of an object path may not contain a colon or a dot; a
  // request path then ends in /request/1_42/ and the token.
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string sender = unique && *unique == ':' ? unique + 1 : (unique ? unique : "");
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPath) + "/" + std::string(kind) + "/" + sender + "/" + token;
}

// The token becomes an element of an object path, so it may hold only letters, digits and
// underscores.
std::string NewToken() {
  return "kolm" + NewID();
}

// Adds or replaces by id: a change names only the shortcuts that changed.
void Merge(std::vector<PortalOutcome::Bound>* into, std::vector<PortalOutcome::Bound> from) {
  for (auto& b : from) {
    auto it = std::find_if(into->begin(), into->end(),
                           [&](const PortalOutcome::Bound& have) { return have.id == b.id; });
    if (it == into->end())
      into->push_back(std::move(b));
    else
      *it = std::move(b);
  }
}

GVariant* ShortcutList(const std::vector<ShortcutsPortal::Shortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& s : shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(s.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(s.preferred_trigger.c_str()));
    g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

// A null or wrongly typed value gives an empty list, so callers may pass on an optional result
// unchecked. A shortcut without trigger_description keeps an empty trigger.
std::vector<PortalOutcome::Bound> ParseShortcuts(GVariant* shortcuts) {
  std::vector<PortalOutcome::Bound> out;
  if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* raw = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &raw)) {
    g_autoptr(GVariant) props = raw;
    PortalOutcome::Bound b{id, ""};
    const char* trigger = nullptr;
    if (g_variant_lookup(props, "trigger_description", "&s", &trigger)) b.trigger = trigger;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

struct ShortcutsPortal::Impl : std::enable_shared_from_this<Impl> {
  using ResponseFn = void (Impl::*)(guint32 code, GVariant* results);

  GDBusConnection* bus;
  GCancellable* cancel = g_cancellable_new();
  std::string app_id;
  std::vector<Shortcut> shortcuts;
  std::vector<PortalOutcome::Bound> known;  // what the portal said it bound so far
  OutcomeFn on_outcome;
  ActivatedFn on_activated;

  guint response_sub = 0;
  std::string request_path;  // the request whose Response is awaited
  ResponseFn awaiting = nullptr;
  guint activated_sub = 0;
  guint changed_sub = 0;
  GSource* list_timer = nullptr;  // on the thread-default context, as the calls
  std::chrono::milliseconds list_wait;
  std::string session_path;
  std::string create_request, list_request, bind_request;  // the predicted request paths

  Impl(GDBusConnection* b, std::string id, std::vector<Shortcut> s, OutcomeFn o, ActivatedFn a,
       std::chrono::milliseconds wait)
      : bus(G_DBUS_CONNECTION(g_object_ref(b))),
        app_id(std::move(id)),
        shortcuts(std::move(s)),
        on_outcome(std::move(o)),
        on_activated(std::move(a)),
        list_wait(wait) {}

  ~Impl() {
    g_cancellable_cancel(cancel);
    StopListTimer();
    for (guint sub : {response_sub, activated_sub, changed_sub})
      if (sub) g_dbus_connection_signal_unsubscribe(bus, sub);
    if (!session_path.empty()) {
      // Nobody waits for the answer; the connection sends the call on its own.
      g_dbus_connection_call(bus, kBusName, session_path.c_str(), kSessionIface, "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(cancel);
    g_object_unref(bus);
  }

  void Report(PortalOutcome::Kind kind, std::vector<PortalOutcome::Bound> bound = {},
              std::string error = {}) {
    PortalOutcome out;
    out.kind = kind;
    out.bound = std::move(bound);
    out.error = std::move(error);
    if (on_outcome) on_outcome(out);
  }

  // --- asynchronous calls: the callback holds a weak reference, so a reply that comes after
  // the object is gone finds nothing to call.
  using ReplyFn = void (Impl::*)(GVariant* reply, GError* error);
  struct Pending {
    std::weak_ptr<Impl> impl;
    ReplyFn done;
  };

  // GDBus takes over a floating params. A reply that is not of reply_type arrives as an error, so
  // done can unpack the reply without checking its type.
  void Call(const char* path, const char* iface, const char* method, GVariant* params,
            const char* reply_type, ReplyFn done) {
    g_dbus_connection_call(bus, kBusName, path, iface, method, params, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel, OnReply,
                           new Pending{weak_from_this(), done});
  }

  static void OnReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    // The strong reference keeps Impl alive while done runs, even if a callback of the owner
    // destroys the ShortcutsPortal.
    std::shared_ptr<Impl> impl = pending->impl.lock();
    if (impl) ((*impl).*(pending->done))(reply, error);
  }

  // --- signals, with a weak reference as their user data for the same reason.
  guint Subscribe(const char* iface, const char* member, const char* path) {
    return g_dbus_connection_signal_subscribe(
        bus, kBusName, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
        new std::weak_ptr<Impl>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* member, GVariant* params, gpointer data) {
    std::shared_ptr<Impl> impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!impl) return;
    std::string_view m = member;
    if (m == "Response") {
      impl->Response(path, params);
    } else if (m == "Activated") {
      impl->Activated(params);
    } else if (m == "ShortcutsChanged") {
      impl->ShortcutsChanged(params);
    }
  }

  // Replaces any earlier wait. With a predicted path it must come before the method call, as the
  // portal may send the Response ahead of the reply.
  void Await(const std::string& path, ResponseFn fn) {
    if (response_sub) g_dbus_connection_signal_unsubscribe(bus, response_sub);
    request_path = path;
    awaiting = fn;
    response_sub = Subscribe(kRequestIface, "Response", path.c_str());
  }

  void StopAwaiting() {
    if (response_sub) g_dbus_connection_signal_unsubscribe(bus, response_sub);
    response_sub = 0;
    request_path.clear();
    awaiting = nullptr;
  }

  void Response(const char* path, GVariant* params) {
    if (!awaiting || request_path != path) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 0;
    GVariant* raw = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &raw);
    g_autoptr(GVariant) results = raw;
    // The wait is ended before the handler runs, because SessionCreated starts the wait for the
    // bind request; ending it afterwards would drop that one.
    ResponseFn fn = awaiting;
    StopAwaiting();
    (this->*fn)(code, results);
  }

  // A portal older than the handle_token convention names the request itself; follow it there,
  // unless its Response came already (the signal may overtake the reply).
  void FollowRequest(GVariant* reply, const std::string& predicted) {
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // If the create request was answered early, request_path is already the bind request or
    // awaiting is null, so the late reply to CreateSession must not move the wait.
    if (awaiting && request_path == predicted && predicted != handle) Await(handle, awaiting);
  }

  void Failed(GError* error) {
    StopAwaiting();
    std::string text;
    if (error && error->message) {
      // The bus's own prefix ("GDBus.Error:org.freedesktop...: ") says nothing to a user.
      g_autoptr(GError) plain = g_error_copy(error);
      g_dbus_error_strip_remote_error(plain);
      text = plain->message;
    }
    Report(PortalOutcome::Kind::kFailed, {}, text);
  }

  void Refused(guint32 code) {
    // 1: the user cancelled; anything else is the portal's own failure.
    Report(code == 1 ? PortalOutcome::Kind::kRefused : PortalOutcome::Kind::kFailed);
  }

  // --- the conversation: register, probe, CreateSession, ListShortcuts and BindShortcuts where
  // needed.
  void Start() {
    // Newer portals refuse a program outside a sandbox unless it names its desktop entry first,
    // before any other call to them; older ones have no registry, and we carry on as before.
    if (app_id.empty()) {
      Probe();
      return;
    }
    Call(kPath, kRegistryIface, "Register", g_variant_new("(sa{sv})", app_id.c_str(), nullptr),
         "()", &Impl::Registered);
  }

  void Registered(GVariant*, GError*) { Probe(); }

  void Probe() {
    Call(kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kIface, "version"),
         "(v)", &Impl::Probed);
  }

  void Probed(GVariant*, GError* error) {
    if (error) {
      Report(PortalOutcome::Kind::kNoPortal);
      return;
    }
    std::string token = NewToken();
    session_path = HandlePath(bus, "session", kSessionToken);
    create_request = HandlePath(bus, "request", token);
    Await(create_request, &Impl::SessionCreated);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(kSessionToken));
    // Some desktops bind only what the session is created with, and open their shortcut
    // settings for a later BindShortcuts; others drop the option and bind on that call.
    g_variant_builder_add(&options, "{sv}", "shortcuts", ShortcutList(shortcuts));
    Call(kPath, kIface, "CreateSession", g_variant_new("(a{sv})", &options), "(o)",
         &Impl::CreateSent);
  }

  void CreateSent(GVariant* reply, GError* error) {
    if (error) {
      session_path.clear();
      Failed(error);
      return;
    }
    FollowRequest(reply, create_request);
  }

  void SessionCreated(guint32 code, GVariant* results) {
    if (code != 0) {
      session_path.clear();
      Refused(code);
      return;
    }
    // The results name the session as a string in the documented form, an object path in some.
    g_autoptr(GVariant) handle = g_variant_lookup_value(results, "session_handle", nullptr);
    if (handle &&
        (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
         g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) &&
        g_variant_is_object_path(g_variant_get_string(handle, nullptr)))
      session_path = g_variant_get_string(handle, nullptr);
    activated_sub = Subscribe(kIface, "Activated", kPath);
    changed_sub = Subscribe(kIface, "ShortcutsChanged", kPath);

    g_autoptr(GVariant) created =
        g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!created) {
      // Desktops that bind on BindShortcuts keep the keys of an earlier start under the same
      // session token; ask for them first, since binding again may open their shortcut settings.
      List();
      return;
    }
    known = ParseShortcuts(created);
    BindMissing();
  }

  void List() {
    std::string token = NewToken();
    list_request = HandlePath(bus, "request", token);
    Await(list_request, &Impl::Listed);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Call(kPath, kIface, "ListShortcuts", g_variant_new("(oa{sv})", session_path.c_str(), &options),
         "(o)", &Impl::ListSent);
    // A backend that never answers the list must not leave the keys unasked for.
    list_timer = g_timeout_source_new(static_cast<guint>(list_wait.count()));
    g_source_set_callback(
        list_timer,
        [](gpointer data) -> gboolean {
          if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->ListDone();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    g_source_attach(list_timer, g_main_context_get_thread_default());
  }

  void StopListTimer() {
    if (!list_timer) return;
    g_source_destroy(list_timer);
    g_source_unref(list_timer);
    list_timer = nullptr;
  }

  void ListSent(GVariant* reply, GError* error) {
    if (error) {
      ListDone();
      return;
    }
    FollowRequest(reply, list_request);
  }

  void Listed(guint32 code, GVariant* results) {
    if (code == 0) {
      g_autoptr(GVariant) list =
          g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      known = ParseShortcuts(list);
    }
    ListDone();
  }

  // The list answered, failed or timed out: bind what it did not name, whatever came first.
  void ListDone() {
    if (list_request.empty()) return;
    list_request.clear();
    StopListTimer();
    StopAwaiting();
    BindMissing();
  }

  void BindMissing() {
    // Only what the session lacks: a listed shortcut without a key is the desktop's answer too.
    std::vector<Shortcut> missing;
    for (const auto& s : shortcuts) {
      if (std::none_of(known.begin(), known.end(),
                       [&](const PortalOutcome::Bound& b) { return b.id == s.id; }))
        missing.push_back(s);
    }
    if (missing.empty()) {
      Report(PortalOutcome::Kind::kBound, known);
      return;
    }

    std::string token = NewToken();
    bind_request = HandlePath(bus, "request", token);
    Await(bind_request, &Impl::Bound);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Call(kPath, kIface, "BindShortcuts",
         g_variant_new("(o@a(sa{sv})sa{sv})", session_path.c_str(), ShortcutList(missing), "",
                       &options),
         "(o)", &Impl::BindSent);
    Report(PortalOutcome::Kind::kPending);
  }

  void BindSent(GVariant* reply, GError* error) {
    if (error) {
      Failed(error);
      return;
    }
    FollowRequest(reply, bind_request);
  }

  void Bound(guint32 code, GVariant* results) {
    if (code != 0) {
      Refused(code);
      return;
    }
    g_autoptr(GVariant) list =
        g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    Merge(&known, ParseShortcuts(list));
    Report(PortalOutcome::Kind::kBound, known);
  }

  // Callers check the signature first, since child 0 can be read as an object path only if it is
  // one. Signals for other sessions come from the same kPath, so the session argument is what
  // tells them apart.
  bool OurSession(GVariant* params) {
    const char* session = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    return session && session_path == session;
  }

  void Activated(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})")) || !OurSession(params)) return;
    const char* id = nullptr;
    g_variant_get_child(params, 1, "&s", &id);
    g_autoptr(GVariant) options = g_variant_get_child_value(params, 3);
    // Stays empty when the option is missing, as g_variant_lookup then leaves it alone.
    const char* token = "";
    g_variant_lookup(options, "activation_token", "&s", &token);
    if (on_activated) on_activated(id, token);
  }

  void ShortcutsChanged(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))")) || !OurSession(params))
      return;
    g_autoptr(GVariant) list = g_variant_get_child_value(params, 1);
    Merge(&known, ParseShortcuts(list));
    Report(PortalOutcome::Kind::kBound, known);
  }
};

ShortcutsPortal::ShortcutsPortal(GDBusConnection* bus, std::string app_id,
                                 std::vector<Shortcut> shortcuts, OutcomeFn on_outcome,
                                 ActivatedFn on_activated, std::chrono::milliseconds list_wait)
    : impl_(std::make_shared<Impl>(bus, std::move(app_id), std::move(shortcuts),
                                   std::move(on_outcome), std::move(on_activated), list_wait)) {
  impl_->Start();
}

// Callbacks take strong references only while they run, so outside of them this drops the last one
// and runs ~Impl.
ShortcutsPortal::~ShortcutsPortal() = default;

}  // namespace kolm::platform
