#include "local/extension/extension_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/extension/extension_key.h"
#include "local/extension/extension_open.h"
#include "local/extension/extension_pack.h"

namespace kolm::local {
namespace {

using kolm::testing::FileMode;
using kolm::testing::TempHome;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r.ok() ? r->contents : std::string();
}

void Put(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
  ASSERT_TRUE(MakeDirs(DirName(path), 0755).ok());
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string PemOf(EVP_PKEY* key, bool pkcs1) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs1)
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    env = DefaultInstallerEnv();
    env.packers = {"/usr/bin/chromium"};
  }
  std::string Cfg(const std::string& rel) const { return home.root() + "/config/" + rel; }
  std::string Crx() const { return JoinPath(env.app_dir, "kolm-browser.crx"); }
  TempHome home;
  InstallerEnv env;
};

TEST(ExtensionKey, IdsAndKeyFormats) {
  // The ID scheme on a known input: SHA-256("") starts e3 b0 c4 42 ...
  EXPECT_EQ(ExtensionID("").substr(0, 8), "odlameec");

  auto pem = NewKeyPEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_NE(pem->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto key = PrivateKeyFromPEM(*pem);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  // The same key in PKCS #1 form gives the same ID.
  std::string pkcs1 = PemOf(key->get(), true);
  EXPECT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto again = PrivateKeyFromPEM(pkcs1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ExtensionID(*PublicKeyDER(again->get())), ExtensionID(*PublicKeyDER(key->get())));

  EXPECT_EQ(PrivateKeyFromPEM("no pem here").error().message(), kUnreadableKey);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(PrivateKeyFromPEM(PemOf(ec, false)).error().message(), kUnreadableKey);
  EVP_PKEY_free(ec);
  EXPECT_FALSE(PrivateKeyFromPEM("-----BEGIN X-----\nAAAA\n-----END X-----\n").ok());
}

TEST(ExtensionPack, FailureTextIsCut) {
  std::string many(300, 'x');
  EXPECT_EQ(PackFailure("  " + many + "  ").size(),
            std::string("die Extension konnte nicht gepackt werden: ").size() + 240);
  // A cut inside a multi-byte character still gives a message.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ä";
  EXPECT_FALSE(PackFailure(umlauts).empty());
}

TEST_F(Installer, InstallsPacksAndRegistersWithChromium) {
  auto done = InstallExtension(env, "  https://h.example//  ");
  ASSERT_TRUE(done.ok()) << done.error().message();
  const std::string dir = ExtensionDir(env);
  EXPECT_EQ(Slurp(JoinPath(dir, "kolm-desktop.json")),
            "{\n  \"endpoint\": \"https://h.example\"\n}\n");
  EXPECT_EQ(FileMode(JoinPath(dir, "src/background.js")), 0644);
  EXPECT_EQ(FileMode(JoinPath(dir, "src")), 0755);
  EXPECT_EQ(FileMode(ExtensionKeyPath(env)), 0600);
  EXPECT_FALSE(fs::exists(dir + ".crx"));
  ASSERT_TRUE(fs::exists(Crx()));
  EXPECT_EQ(Slurp(Crx()).substr(0, 4), "Cr24");

  Json manifest = Json::parse(Slurp(JoinPath(dir, "manifest.json")));
  EXPECT_EQ(manifest["version"], "0.3.4");
  ASSERT_TRUE(manifest["key"].is_string());

  const ExtensionStatus& s = *done;
  EXPECT_EQ(s.id.size(), 32u);
  EXPECT_EQ(s.id.find_first_not_of("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(s.state, "ok");
  EXPECT_EQ(s.label, "In Chrome");
  EXPECT_EQ(s.browsers, std::vector<std::string>{"Chromium"});
  EXPECT_EQ(s.detail,
            "Installiert für Chromium. Chrome einmal neu starten, falls sie noch nicht "
            "erscheint.");
  EXPECT_EQ(s.endpoint, "https://h.example");
  std::string reg = Cfg("chromium/External Extensions/" + s.id + ".json");
  EXPECT_EQ(Slurp(reg),
            "{\n  \"external_crx\": \"" + Crx() + "\",\n  \"external_version\": \"0.3.4\"\n}\n");
  EXPECT_EQ(FileMode(reg), 0644);

  // Again: same key, same ID, a stale file gone, the newest endpoint written.
  Put(JoinPath(dir, "stale.txt"), "old");
  uint64_t before = ExtensionStatusVersionIn(env);
  auto second = InstallExtension(env, "https://other.example");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->id, s.id);
  EXPECT_FALSE(fs::exists(JoinPath(dir, "stale.txt")));
  EXPECT_NE(Slurp(JoinPath(dir, "kolm-desktop.json")).find("other.example"), std::string::npos);

  // Remove takes the registration away and keeps the files.
  ExtensionStatus removed = RemoveExtension(env, "https://h.example");
  EXPECT_FALSE(fs::exists(reg));
  EXPECT_EQ(removed.label, "Bereit");
  EXPECT_EQ(removed.state, "idle");
  EXPECT_TRUE(removed.browsers.empty());
  EXPECT_TRUE(fs::exists(Crx()));
  EXPECT_NE(ExtensionStatusVersionIn(env), before);
  OrderedJson j = ExtensionStatusJson(removed);
  EXPECT_TRUE(j["browsers"].is_null());
}

TEST_F(Installer, KeyFilesAreKeptOrReplaced) {
  // PKCS #1 on disk, as other tools write it, is kept as it is and packs with the same key,
  // though the browser's packer takes only PKCS #8; garbage is replaced by a fresh key.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  std::string pkcs1 = PemOf(rsa, true);
  std::string public_der = *PublicKeyDER(rsa);
  std::string want = ExtensionID(public_der);
  EVP_PKEY_free(rsa);
  Put(ExtensionKeyPath(env), pkcs1, 0600);
  auto packed = InstallExtension(env, "https://h.example");
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_EQ(packed->id, want);
  EXPECT_NE(Slurp(Crx()).find(public_der), std::string::npos) << "signed with the file's key";
  EXPECT_EQ(Slurp(ExtensionKeyPath(env)), pkcs1);
  EXPECT_EQ(FileMode(ExtensionKeyPath(env)), 0600);
  EXPECT_EQ(*ReadExtensionID(ExtensionKeyPath(env)), want);

  Put(ExtensionKeyPath(env), "garbage", 0644);
  EXPECT_EQ(ReadExtensionID(ExtensionKeyPath(env)).error().message(), kUnreadableKey);
  ASSERT_TRUE(MaterializeExtension(env, "https://h.example").ok());
  EXPECT_NE(Slurp(ExtensionKeyPath(env)).find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(FileMode(ExtensionKeyPath(env)), 0600);
  EXPECT_NE(*ReadExtensionID(ExtensionKeyPath(env)), want);
}

TEST_F(Installer, ChoosesBrowsersByTheirDataFolders) {
  auto id = [&] {
    auto k = EnsureExtensionKey(ExtensionKeyPath(env));
    return ExtensionID(*PublicKeyDER(k->get()));
  }();
  // Only Brave's data folder: Brave alone.
  ASSERT_TRUE(MakeDirs(Cfg("BraveSoftware/Brave-Browser"), 0755).ok());
  EXPECT_EQ(BrowserExternalDirs(env),
            std::vector<std::string>{Cfg("BraveSoftware/Brave-Browser/External Extensions")});
  ASSERT_TRUE(RegisterExternalExtension(env, id, "/x.crx", "1").ok());
  ASSERT_TRUE(MaterializeExtension(env, "https://h.example").ok());
  ExtensionStatus s = ExtensionStatusIn(env, "");
  EXPECT_EQ(s.browsers, std::vector<std::string>{"Brave"});
  EXPECT_EQ(s.label, "In Chrome");
  EXPECT_NE(s.detail.find("Installiert für Brave."), std::string::npos);
  EXPECT_EQ(s.detail.find("Google Chrome"), std::string::npos);

  // Google Chrome's data folder gets no registration, only advice.
  ASSERT_TRUE(MakeDirs(Cfg("google-chrome"), 0755).ok());
  EXPECT_EQ(BrowserExternalDirs(env).size(), 1u);
  s = ExtensionStatusIn(env, "");
  EXPECT_NE(s.detail.find("Entpackte Erweiterung laden"), std::string::npos);
  EXPECT_NE(s.detail.find(ExtensionDir(env)), std::string::npos);

  // No registration folder can be made at all.
  InstallerEnv blocked = env;
  Put(home.root() + "/file", "x");
  blocked.browsers = {{"Chromium", home.root() + "/file/External Extensions", true}};
  EXPECT_EQ(RegisterExternalExtension(blocked, id, "/x.crx", "1").message(),
            "Chrome hat keinen Ordner für externe Extensions.");
}

TEST_F(Installer, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> packers;
    std::string want;  // prefix
    bool wrote;
  };
  Put(home.root() + "/bin/fail", "#!/bin/sh\necho 'Manifest file is missing' >&2\nexit 22\n", 0755);
  // Lists its descriptors and the first line of the key it was named; the shell that runs it
  // lists as itself once it has left its script file behind.
  Put(home.root() + "/bin/look",
      "#!/bin/sh\nexec /bin/sh -c 'ls /proc/$$/fd; head -n 1 \"$0\"; exit 1' "
      "\"${2#--pack-extension-key=}\"\n",
      0755);
  // Opened without close-on-exec, as libraries do; the packer must not get it.
  int leaky = ::open("/dev/null", O_RDONLY);
  const Case cases[] = {
      {"blank endpoint",
       " // ",
       {"/usr/bin/chromium"},
       "Es ist noch keine Instanz verbunden.",
       false},
      {"no packer",
       "https://h",
       {home.root() + "/nope", home.root()},
       "Google Chrome wurde nicht gefunden.",
       false},
      {"packer fails",
       "https://h",
       {home.root() + "/bin/fail"},
       "die Extension konnte nicht gepackt werden: Manifest file is missing",
       true},
      {"packer sees its streams and the key as PKCS #8, nothing else",
       "https://h",
       {home.root() + "/bin/look"},
       "die Extension konnte nicht gepackt werden: 0\n1\n2\n3\n-----BEGIN PRIVATE KEY-----",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(env.app_dir, ec);
    env.packers = c.packers;
    auto r = InstallExtension(env, c.endpoint);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(fs::exists(env.app_dir), c.wrote);
    if (c.wrote) {
      EXPECT_EQ(ExtensionStatusIn(env, "").label, "Bereit");
    }
  }
  ::close(leaky);
  // Remove before any install changes nothing.
  std::error_code ec;
  fs::remove_all(env.app_dir, ec);
  ExtensionStatus s = RemoveExtension(env, "https://h");
  EXPECT_EQ(s.label, "Nicht installiert");
  EXPECT_EQ(s.id, "");
  EXPECT_FALSE(fs::exists(env.app_dir));
}

TEST_F(Installer, OpensTheFolderThroughTheDefaultHandler) {
  EXPECT_EQ(OpenExtensionFolder(env).message(), "Die Extension ist noch nicht installiert.");
  ASSERT_TRUE(MaterializeExtension(env, "https://h.example").ok());
  // A stand-in file manager that records its argument.
  std::string log = home.root() + "/opened";
  std::string data = home.root() + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_DATA_DIRS", data.c_str(), 1);
  Put(home.root() + "/bin/fake-fm", "#!/bin/sh\necho \"$1\" > " + log + "\n", 0755);
  Put(data + "/applications/fake-fm.desktop",
      "[Desktop Entry]\nType=Application\nName=Fake FM\nExec=" + home.root() +
          "/bin/fake-fm %u\nMimeType=inode/directory;\n");
  Put(Cfg("mimeapps.list"), "[Default Applications]\ninode/directory=fake-fm.desktop\n");
  ASSERT_TRUE(OpenExtensionFolder(env).ok());
  // The handler runs detached.
  EXPECT_TRUE(kolm::testing::WaitUntil([&] { return Slurp(log) == ExtensionDir(env) + "\n"; }))
      << "the file manager got: " << Slurp(log);
}

}  // namespace
}  // namespace kolm::local
