#include "platform/linux/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/random.h"

namespace kolm::platform {
namespace {

constexpr char kWarning[] = "Schlüsselbund nicht erreichbar (";

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Repeats the name and attributes of the store's schema, since the lookup finds the store's items
// only if both agree.
const SecretSchema* TestSchema() {
  static const SecretSchema schema = {"app.kolm.Desktop.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// Reads the keyring directly, past the store and its memory layer: the secret, and the labels of
// the matching items as the service lists them over D-Bus.
struct KeyringItem {
  bool found = false;
  std::string secret;
  std::vector<std::string> labels;
};
// Asks in two ways: libsecret for the secret, then SearchItems for the labels, whose number shows
// how many items match. A failed lookup or search records a test failure and returns what was
// gathered so far.
KeyringItem ReadKeyring(const std::string& kind, const std::string& id) {
  KeyringItem item;
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(TestSchema(), nullptr, &err, "kind", kind.c_str(), "id",
                                          id.c_str(), nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return item;
  }
  if (pw) {
    item.found = true;
    item.secret = pw;
    secret_password_free(pw);
  }

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    ADD_FAILURE() << "no session bus";
    return item;
  }
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  // libsecret keeps the schema name as the attribute xdg:schema, so this narrows the search as the
  // store's own lookups do.
  g_variant_builder_add(&attrs, "{ss}", "xdg:schema", "app.kolm.Desktop.Secret");
  g_variant_builder_add(&attrs, "{ss}", "kind", kind.c_str());
  g_variant_builder_add(&attrs, "{ss}", "id", id.c_str());
  GVariant* found = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!found) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    g_object_unref(bus);
    return item;
  }
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(found, "(aoao)", &unlocked, &locked);
  const gchar* path = nullptr;
  // With "&o" the path is borrowed from the reply and must not be freed.
  while (g_variant_iter_next(unlocked, "&o", &path)) {
    GVariant* label = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!label) continue;
    GVariant* value = nullptr;
    g_variant_get(label, "(v)", &value);
    item.labels.push_back(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    g_variant_unref(label);
  }
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(found);
  g_object_unref(bus);
  return item;
}

TEST(SecretStoreKeyring, StoresLooksUpReplacesAndClearsInTheKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a session bus with an unlocked gnome-keyring";
  const std::string id = "test-" + RandomDecimal();

  testing::internal::CaptureStderr();
  auto store = OpenSecretStore();
  ASSERT_TRUE(store->Store("db", id, "erstes Geheimnis ü").ok());
  std::string warnings = testing::internal::GetCapturedStderr();
  // The warning would mean the store fell back to memory, and the direct reads below could then
  // not find the item.
  ASSERT_EQ(Count(warnings, "Schlüsselbund"), 0u) << "keyring not usable here: " << warnings;

  KeyringItem item = ReadKeyring("db", id);
  EXPECT_TRUE(item.found);
  EXPECT_EQ(item.secret, "erstes Geheimnis ü");
  EXPECT_EQ(item.labels, std::vector<std::string>{"KOLM AI: db " + id});

  // Replacing keeps one item; another kind with the same id is a separate item.
  ASSERT_TRUE(store->Store("db", id, "zweites").ok());
  ASSERT_TRUE(store->Store("mcp", id, "anderes").ok());
  item = ReadKeyring("db", id);
  EXPECT_EQ(item.secret, "zweites");
  EXPECT_EQ(item.labels.size(), 1u);

  // A store opened later (the next run) finds the secrets.
  auto again = OpenSecretStore();
  // The second store starts with an empty memory layer, so this value can only come from the
  // keyring.
  auto got = again->Lookup("db", id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->value_or("<none>"), "zweites");
  got = again->Lookup("mcp", id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or("<none>"), "anderes");

  ASSERT_TRUE(store->Clear("db", id).ok());
  EXPECT_FALSE(ReadKeyring("db", id).found);
  got = again->Lookup("db", id);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store->Clear("db", id).ok()) << "clearing a missing item is no error";
  EXPECT_TRUE(store->Clear("mcp", id).ok());
  EXPECT_FALSE(ReadKeyring("mcp", id).found);
}

// Runs the store without a reachable service in a fresh process, so the once-per-process notice
// can be counted; exits 0 when the file fallback behaved.
void RunWithoutService(const char* bus_address, const std::string& state) {
  if (bus_address)
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address, 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  auto a = OpenSecretStore();
  auto b = OpenSecretStore();
  // Both stores, as two runs would, share the one file.
  bool ok = a->Store("db", "1", "geheim").ok() && a->Store("db", "2", "auch").ok();
  auto got = b->Lookup("db", "1");
  ok = ok && got.ok() && got->value_or("") == "geheim";
  ok = ok && b->Store("db", "1", "anders").ok();
  got = a->Lookup("db", "1");
  ok = ok && got.ok() && got->value_or("") == "anders";
  ok = ok && a->Clear("db", "1").ok();
  got = b->Lookup("db", "1");
  ok = ok && got.ok() && !got->has_value();
  got = b->Lookup("db", "2");
  ok = ok && got.ok() && got->value_or("") == "auch";
  struct stat file, dir;
  ok = ok && ::stat((state + "/Kolm/secrets.json").c_str(), &file) == 0 &&
       ::stat((state + "/Kolm").c_str(), &dir) == 0 && (file.st_mode & 0777) == 0600 &&
       (dir.st_mode & 0777) == 0700;
  // Without an address nothing may have started a bus behind our back.
  if (!bus_address) ok = ok && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr;
  std::fprintf(stderr, "finished\n");
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST(SecretStoreFallback, KeepsSecretsInTheUsersFileAndSaysSoOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death tests run this body again in a new process, which must find the same folder.
  if (!std::getenv("KOLM_TEST_STATE")) {
    char dir[] = "/tmp/kolm-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("KOLM_TEST_STATE", dir, 1);
  }
  const std::string state = std::getenv("KOLM_TEST_STATE");
  auto one_notice = [&](const std::string& reason) {
    return testing::Truly([reason, state](const std::string& err) {
      return Count(err, kWarning + reason + "): Geheimnisse") == 1 &&
             Count(err, "): Geheimnisse werden in " + state +
                            "/Kolm/secrets.json gespeichert, nur für diesen Benutzer lesbar.\n") == 1 &&
             Count(err, "\n") == 2 && Count(err, "finished\n") == 1;
    });
  };
  // No bus address at all: the service is not even tried.
  EXPECT_EXIT(RunWithoutService(nullptr, state), testing::ExitedWithCode(0),
              one_notice("keine D-Bus-Sitzung"));
  // An address where no bus listens: the probe is refused at once, with the bus library's
  // reason (a probe that waited for a time-out would name that instead).
  EXPECT_EXIT(RunWithoutService("unix:path=/nonexistent/kolm-test-bus", state),
              testing::ExitedWithCode(0), one_notice("Could not connect: No such file or directory"));
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace kolm::platform
