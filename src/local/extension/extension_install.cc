/*
 * Puts the embedded browser extension on disk, has an installed browser pack it and registers the
 * package with the Chromium-family browsers of the user. InstallExtension runs the steps in order:
 * write the files, ensure the key, pack, move the package, register it under the id read from the
 * key. InstallerEnv carries every folder and program path, so the steps work on whatever
 * environment they are given. No install state is kept in memory: status is worked out from the
 * files each time, and a version number over the same paths tells when it may have changed.
 */
#include "local/extension/extension_install.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "local/extension/extension_key.h"
#include "local/extension/extension_pack.h"

namespace kolm::local {
namespace {

namespace fs = std::filesystem;

// Does not follow links, so a symbolic link with a missing target still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, so a browser command that is a link counts if its target exists and is no folder.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string NormalEndpoint(const std::string& endpoint) {
  return TrimAddress(endpoint);
}

// Chromium keeps its profiles under $XDG_CONFIG_HOME (or ~/.config).
std::string BrowserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG rules ask, and the home folder is tried next.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return JoinPath(home, ".config");
  return "";
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status WriteJsonFile(const std::string& path, const Json& j) {
  return WritePublicFile(path, DumpFile(j));
}

// Chromium derives an extension's id from the manifest's "key", so an unpacked copy of this folder
// gets the same id as the package signed with that key.
Status WriteManifestKey(const std::string& manifest, EVP_PKEY* key) {
  auto read = ReadWholeFile(manifest);
  if (!read.ok()) return read.error();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // catches.
  Json m = Json::parse(read->contents, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return Error("manifest.json ist kein JSON-Objekt");
  auto der = PublicKeyDER(key);
  if (!der.ok()) return der.error();
  m["key"] = Base64Encode(*der);
  return WriteJsonFile(manifest, m);
}

// Speaks up for a browser that ignores user registrations and whose data folder, the parent of
// external_dir, exists. The text starts with a space because it is appended to a finished
// sentence.
std::string ChromeAdvice(const InstallerEnv& env) {
  for (const auto& b : env.browsers) {
    if (b.reads_user_registrations || !Exists(DirName(b.external_dir))) continue;
    return " Google Chrome übernimmt unter Linux keine Extensions aus dem Benutzerordner: dort "
           "chrome://extensions öffnen, den Entwicklermodus einschalten und „Entpackte Erweiterung "
           "laden“ mit dem Ordner " +
           ExtensionDir(env) + " wählen.";
  }
  return "";
}

}  // namespace

// Joins the two folders that DefaultInstallerEnv derives from the environment; a different string
// means that its result would differ.
std::string DefaultInstallerEnvKey() {
  auto dir = AppConfigDir();
  return (dir.ok() ? dir.value() : std::string()) + '\n' + BrowserConfigHome();
}

InstallerEnv DefaultInstallerEnv() {
  InstallerEnv env;
  auto dir = AppConfigDir();
  // An unknown folder stays empty, and the path functions below then return empty strings instead
  // of relative paths.
  if (dir.ok()) env.app_dir = dir.value();
  std::string home = BrowserConfigHome();
  if (!home.empty()) {
    auto ext = [&](const char* data) {
      return JoinPath(JoinPath(home, data), "External Extensions");
    };
    env.browsers = {{"Chrome", ext("google-chrome"), false},
                    {"Chromium", ext("chromium"), true},
                    {"Brave", ext("BraveSoftware/Brave-Browser"), true},
                    {"Edge", ext("microsoft-edge"), true}};
  }
  // The order is the preference: FindChrome takes the first one that exists.
  env.packers = {
      "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium",
      "/usr/bin/chromium-browser",     "/usr/bin/brave-browser", "/usr/bin/microsoft-edge-stable",
      "/usr/bin/microsoft-edge"};
  env.payload = &ExtensionPayload();
  return env;
}

std::string ExtensionDir(const InstallerEnv& env) {
  return env.app_dir.empty() ? std::string() : JoinPath(env.app_dir, "browser-extension");
}

// The key lies beside the extension folder, not in it: it survives the wipe before each install,
// which keeps the id stable, and it stays out of the packed folder.
std::string ExtensionKeyPath(const InstallerEnv& env) {
  return env.app_dir.empty() ? std::string() : JoinPath(env.app_dir, "browser-extension-key.pem");
}

// A missing manifest, broken JSON or an absent, empty or non-string version all give "0.0.0".
std::string ExtensionVersion(const EmbeddedTree& payload) {
  const EmbeddedFile* f = payload.Find("manifest.json");
  if (!f) return "0.0.0";
  Json m = Json::parse(f->data, nullptr, false);
  if (!m.is_object()) return "0.0.0";
  auto it = m.find("version");
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty()) return "0.0.0";
  return it->get<std::string>();
}

std::string FindChrome(const InstallerEnv& env) {
  for (const auto& p : env.packers)
    if (IsFile(p)) return p;
  return "";
}

Status MaterializeExtension(const InstallerEnv& env, const std::string& endpoint) {
  std::string dir = ExtensionDir(env);
  if (dir.empty()) return Error("Der Konfigurationsordner ist unbekannt.");
  std::error_code ec;
  // Wiped first, so that files which are no longer part of the payload don't linger and get
  // packed.
  fs::remove_all(dir, ec);
  if (ec) return Error(ec.message());
  if (Status st = MakeDirs(dir, 0755); !st.ok()) return st;
  // Lexical order, as the tree was embedded; parents are made on the way.
  for (const auto& f : env.payload->files()) {
    std::string path = JoinPath(dir, f.path);
    if (Status st = MakeDirs(DirName(path), 0755); !st.ok()) return st;
    if (Status st = WritePublicFile(path, f.data); !st.ok()) return st;
  }
  auto key = EnsureExtensionKey(ExtensionKeyPath(env));
  if (!key.ok()) return key.error();
  // Must follow the loop above, which writes the manifest without this key.
  if (Status st = WriteManifestKey(JoinPath(dir, "manifest.json"), key->get()); !st.ok()) return st;
  return WriteJsonFile(JoinPath(dir, "kolm-desktop.json"), Json{{"endpoint", endpoint}});
}

// Takes the browsers whose data folder exists. If there is none, the first that reads user
// registrations is used, Chromium in the default list, so an install has somewhere to write.
std::vector<std::string> BrowserExternalDirs(const InstallerEnv& env) {
  std::vector<std::string> dirs;
  const BrowserTarget* first = nullptr;
  for (const auto& b : env.browsers) {
    if (!b.reads_user_registrations) continue;
    if (!first) first = &b;
    if (Exists(DirName(b.external_dir))) dirs.push_back(b.external_dir);
  }
  if (dirs.empty() && first) dirs.push_back(first->external_dir);
  return dirs;
}

Status RegisterExternalExtension(const InstallerEnv& env, const std::string& id,
                                 const std::string& crx, const std::string& version) {
  Json reg{{"external_crx", crx}, {"external_version", version}};
  int written = 0;
  for (const auto& dir : BrowserExternalDirs(env)) {
    // A folder that can't be made or written is skipped; one successful registration is enough.
    if (!MakeDirs(dir, 0755).ok()) continue;
    if (WriteJsonFile(JoinPath(dir, id + ".json"), reg).ok()) ++written;
  }
  if (written == 0) return Error("Chrome hat keinen Ordner für externe Extensions.");
  return Status::Ok();
}

std::vector<std::string> InstalledBrowsers(const InstallerEnv& env, const std::string& id) {
  std::vector<std::string> names;
  if (id.empty()) return names;
  for (const auto& b : env.browsers)
    if (b.reads_user_registrations && Exists(JoinPath(b.external_dir, id + ".json")))
      names.push_back(b.name);
  return names;
}

// Starts from "not installed" and moves up: with the manifest on disk the label becomes "Bereit"
// while the state stays "idle", and with a registration file present the state becomes "ok".
ExtensionStatus ExtensionStatusIn(const InstallerEnv& env, const std::string& endpoint) {
  ExtensionStatus s;
  s.state = "idle";
  s.label = "Nicht installiert";
  s.detail = "Die Extension wird aus der Desktop-App in Chrome gelegt.";
  s.version = env.payload ? ExtensionVersion(*env.payload) : "0.0.0";
  s.endpoint = NormalEndpoint(endpoint);
  s.path = ExtensionDir(env);
  if (!env.app_dir.empty()) {
    auto id = ReadExtensionID(ExtensionKeyPath(env));
    if (id.ok()) s.id = id.value();
  }
  // The extension files must be there for a registration to count, so a leftover registration
  // alone still reads as not installed.
  if (s.path.empty() || !IsFile(JoinPath(s.path, "manifest.json"))) return s;
  s.browsers = InstalledBrowsers(env, s.id);
  if (!s.browsers.empty()) {
    s.state = "ok";
    s.label = "In Chrome";
    std::string names;
    for (const auto& n : s.browsers) names += (names.empty() ? "" : ", ") + n;
    s.detail = "Installiert für " + names +
               ". Chrome einmal neu starten, falls sie noch nicht erscheint." + ChromeAdvice(env);
  } else {
    s.label = "Bereit";
    s.detail =
        "Die Dateien liegen bereit. Chrome übernimmt sie nach der Installation beim nächsten "
        "Start." +
        ChromeAdvice(env);
  }
  return s;
}

std::vector<std::string> ExtensionStatusPaths(const InstallerEnv& env) {
  // Without a folder there is nothing to watch, and the version below stays 0.
  if (env.app_dir.empty()) return {};
  std::vector<std::string> paths = {JoinPath(ExtensionDir(env), "manifest.json"),
                                    ExtensionKeyPath(env)};
  // A registration appearing or going changes its folder; a data folder appearing changes the
  // Chrome advice.
  for (const auto& b : env.browsers) {
    paths.push_back(b.external_dir);
    paths.push_back(DirName(b.external_dir));
  }
  return paths;
}

uint64_t ExtensionStatusVersionIn(const InstallerEnv& env) {
  uint64_t v = 0;
  for (const auto& path : ExtensionStatusPaths(env)) v = MixVersion(v, FileVersion(path));
  return v;
}

Result<ExtensionStatus> InstallExtension(const InstallerEnv& env, const std::string& endpoint) {
  // Checked before anything is written, as is the packer, so a failure here leaves an earlier
  // install untouched.
  std::string e = NormalEndpoint(endpoint);
  if (e.empty()) return Error("Es ist noch keine Instanz verbunden.");
  std::string packer = FindChrome(env);
  if (packer.empty()) return Error("Google Chrome wurde nicht gefunden.");
  if (Status st = MaterializeExtension(env, e); !st.ok()) return st.error();
  std::string dir = ExtensionDir(env);
  if (Status st = PackExtension(packer, dir, ExtensionKeyPath(env)); !st.ok()) return st.error();
  // Chromium's packer names its output after the folder and puts it next to it: browser-extension
  // gives browser-extension.crx.
  std::string produced = dir + ".crx";
  std::string crx = JoinPath(env.app_dir, "kolm-browser.crx");
  // If the rename fails, the contents are copied and the source is removed; a package that can't
  // be read ends the install before any registration.
  if (::rename(produced.c_str(), crx.c_str()) != 0) {
    auto read = ReadWholeFile(produced);
    if (!read.ok() || read->missing) return Error("Das Extension-Paket wurde nicht gefunden.");
    if (Status st = WritePublicFile(crx, read->contents); !st.ok()) return st.error();
    ::unlink(produced.c_str());
  }
  auto id = ReadExtensionID(ExtensionKeyPath(env));
  if (!id.ok()) return id.error();
  if (Status st = RegisterExternalExtension(env, *id, crx, ExtensionVersion(*env.payload));
      !st.ok())
    return st.error();
  return ExtensionStatusIn(env, e);
}

// Removes the registrations and leaves the files and the key, so the status afterwards can be
// "Bereit" and a later install keeps the id. Failed deletions go unreported here; the returned
// status shows which registrations remain.
ExtensionStatus RemoveExtension(const InstallerEnv& env, const std::string& endpoint) {
  auto id =
      env.app_dir.empty() ? Result<std::string>(Error("")) : ReadExtensionID(ExtensionKeyPath(env));
  if (id.ok() && !id->empty())
    for (const auto& dir : BrowserExternalDirs(env)) ::unlink(JoinPath(dir, *id + ".json").c_str());
  return ExtensionStatusIn(env, endpoint);
}

Status WritePublicFile(const std::string& path, std::string_view bytes) {
  if (Status st = ReplaceFile(path, bytes, ".kolm-ext."); !st.ok()) return st;
  // The mode is set explicitly, so the result is 0644 whatever mode the replacement file was
  // created with.
  if (::chmod(path.c_str(), 0644) != 0) return ErrnoError(errno);
  return Status::Ok();
}

}  // namespace kolm::local
