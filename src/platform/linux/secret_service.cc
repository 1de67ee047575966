/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls.
 * OpenSecretService pings the service over the session bus, then tries a lookup, and hands out a
 * store only if neither step reports an error. The store names an item by its kind and id under
 * one schema, and turns a GError into an error result.
 */
#include "platform/linux/secret_service.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace kolm::platform {
namespace {

constexpr int kProbeMillis = 3000;

const SecretSchema* Schema() {
  // Static because callers get a pointer to it; the entry with the null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "app.kolm.Desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Accepts null, since KeyringError also runs when a store returns false without setting an error.
std::string MessageOf(const GError* e) {
  return e && e->message ? e->message : "unbekannter Fehler";
}

// SayFileInUse in secret_store.cc strips exactly this prefix from its reason, so the two texts
// must change together.
Error KeyringError(const GError* e) {
  return Error("Schlüsselbund: " + MessageOf(e));
}

class SecretServiceStore : public local::CredentialStore {
 public:
  Status Store(const std::string& kind, const std::string& id, const std::string& secret) override {
    // For people browsing the keyring: kind "db" and id "7" give "KOLM AI: db 7". Matching goes by
    // the attributes, so storing the same pair again replaces the item.
    std::string label = "KOLM AI: " + kind + " " + id;
    GError* raw = nullptr;
    gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &raw, "kind",
                                                 kind.c_str(), "id", id.c_str(), nullptr);
    ErrorPtr err(raw);
    if (!stored || err) return KeyringError(err.get());
    return Status::Ok();
  }

  Result<std::optional<std::string>> Lookup(const std::string& kind,
                                            const std::string& id) override {
    GError* raw = nullptr;
    PasswordPtr pw(secret_password_lookup_sync(Schema(), nullptr, &raw, "kind", kind.c_str(), "id",
                                               id.c_str(), nullptr));
    ErrorPtr err(raw);
    // Checked before the null password: a failed lookup returns null too and would otherwise pass
    // for a missing item.
    if (err) return KeyringError(err.get());
    if (!pw) return std::optional<std::string>();
    return std::optional<std::string>(std::string(pw.get()));
  }

  Status Clear(const std::string& kind, const std::string& id) override {
    GError* raw = nullptr;
    // The returned boolean is dropped because it is also false when nothing matched, and clearing
    // a missing item counts as success.
    secret_password_clear_sync(Schema(), nullptr, &raw, "kind", kind.c_str(), "id", id.c_str(),
                               nullptr);
    ErrorPtr err(raw);
    if (err) return KeyringError(err.get());
    return Status::Ok();
  }
};

}  // namespace

Result<std::shared_ptr<local::CredentialStore>> OpenSecretService() {
  // A service that is activatable but never comes up would hold libsecret's calls for the bus's
  // default 25 s; a ping with a short time limit (which also starts the service) decides first.
  GError* raw = nullptr;
  GDBusConnection* bus_conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (bus_conn) {
    GVariant* pong =
        g_dbus_connection_call_sync(bus_conn, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kProbeMillis, nullptr, &raw);
    // With a connection in hand, err was empty and raw null until this call, so reset takes over
    // only the ping's error.
    err.reset(raw);
    if (pong) g_variant_unref(pong);
    g_object_unref(bus_conn);
  }
  if (!err) {
    // Answering a ping does not prove that lookups work, so one is tried; its result is freed
    // unread and only the error counts.
    PasswordPtr probe(
        secret_password_lookup_sync(Schema(), nullptr, &raw, "kind", "", "id", "", nullptr));
    err.reset(raw);
  }
  if (err) return Error(MessageOf(err.get()), ErrorCode::kUnavailable);
  return std::shared_ptr<local::CredentialStore>(std::make_shared<SecretServiceStore>());
}

}  // namespace kolm::platform
