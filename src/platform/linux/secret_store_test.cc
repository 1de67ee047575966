#include "platform/linux/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/random.h"

namespace kolm::platform {
namespace {

constexpr char kWarning[] =
    "Schlüsselbund nicht erreichbar, Geheimnisse bleiben nur für diese "
    "Sitzung im Speicher: ";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const SecretSchema* TestSchema() {
  static const SecretSchema schema = {"app.kolm.Desktop.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// Reads the keyring directly, past the store and its memory layer: the secret and its label.
struct KeyringItem {
  bool found = false;
  std::string secret;
  std::string label;
};
KeyringItem ReadKeyring(const std::string& kind, const std::string& id) {
  KeyringItem item;
  GError* err = nullptr;
  GList* items = secret_password_search_sync(TestSchema(), SECRET_SEARCH_ALL, nullptr, &err, "kind",
                                             kind.c_str(), "id", id.c_str(), nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return item;
  }
  if (items) {
    auto* r = static_cast<SecretRetrievable*>(items->data);
    gchar* label = secret_retrievable_get_label(r);
    item.label = label ? label : "";
    g_free(label);
    SecretValue* value = secret_retrievable_retrieve_secret_sync(r, nullptr, nullptr);
    if (value) {
      item.found = true;
      item.secret = secret_value_get_text(value);
      secret_value_unref(value);
    }
  }
  EXPECT_LE(g_list_length(items), 1u) << "one item per kind and id";
  g_list_free_full(items, g_object_unref);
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
  ASSERT_EQ(Count(warnings, "Schlüsselbund"), 0u) << "keyring not usable here: " << warnings;

  KeyringItem item = ReadKeyring("db", id);
  EXPECT_TRUE(item.found);
  EXPECT_EQ(item.secret, "erstes Geheimnis ü");
  EXPECT_EQ(item.label, "KOLM AI: db " + id);

  // Replacing keeps one item; another kind with the same id is a separate item.
  ASSERT_TRUE(store->Store("db", id, "zweites").ok());
  ASSERT_TRUE(store->Store("mcp", id, "anderes").ok());
  EXPECT_EQ(ReadKeyring("db", id).secret, "zweites");

  // A store opened later (the next run) finds the secrets.
  auto again = OpenSecretStore();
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

// Runs the store without a reachable service in a fresh process, so the once-per-process warning
// can be counted; exits 0 when the memory fallback behaved.
void RunWithoutService(const char* bus_address) {
  if (bus_address)
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address, 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto started = std::chrono::steady_clock::now();
  auto a = OpenSecretStore();
  auto b = OpenSecretStore();
  bool ok = a->Store("db", "1", "geheim").ok() && a->Store("db", "2", "auch").ok() &&
            b->Store("db", "1", "anders").ok();
  auto got = a->Lookup("db", "1");
  ok = ok && got.ok() && got->value_or("") == "geheim";
  got = b->Lookup("db", "1");
  ok = ok && got.ok() && got->value_or("") == "anders";
  ok = ok && a->Clear("db", "1").ok();
  got = a->Lookup("db", "1");
  ok = ok && got.ok() && !got->has_value();
  got = a->Lookup("db", "2");
  ok = ok && got.ok() && got->value_or("") == "auch";
  auto took = std::chrono::steady_clock::now() - started;
  ok = ok && took < std::chrono::seconds(3);
  // Without an address nothing may have started a bus behind our back.
  if (!bus_address) ok = ok && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr;
  std::fprintf(stderr, "finished\n");
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST(SecretStoreFallback, KeepsSecretsInMemoryAndWarnsOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto one_warning = testing::Truly([](const std::string& err) {
    return Count(err, kWarning) == 1 && Count(err, "\n") == 2 && Count(err, "finished\n") == 1;
  });
  // No bus address at all: the service is not even tried.
  EXPECT_EXIT(RunWithoutService(nullptr), testing::ExitedWithCode(0), one_warning);
  // An address where no bus listens: the probe fails fast.
  EXPECT_EXIT(RunWithoutService("unix:path=/nonexistent/kolm-test-bus"), testing::ExitedWithCode(0),
              one_warning);
}

}  // namespace
}  // namespace kolm::platform
