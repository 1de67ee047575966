#include "local/state/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace kolm::local {
namespace {

const char kTempPrefix[] = ".connections-";

const char* const kEngines[] = {"sqlite", "postgres", "mysql",   "mariadb",
                                "mssql",  "redis",    "supabase"};

// Calls visit(kind, id, secret) for every secret member of the state.
template <class File, class Visit>
void ForEachSecret(File& f, Visit visit) {
  for (auto& [key, p] : f.profiles) {
    visit("profile.password", p.id, p.password);
    visit("profile.apiKey", p.id, p.api_key);
  }
  visit("legacyTunnel.apiKey", f.tunnel.id, f.tunnel.api_key);
  for (auto& t : f.tunnels) visit("tunnel.apiKey", t.id, t.api_key);
  visit("sandbox.apiKey", "", f.sandbox.api_key);
  visit("hub.apiKey", "", f.hub.api_key);
}

std::string FileTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<std::string> ConfigFile() {
  auto dir = AppConfigDir();
  if (!dir.ok()) return dir.error();
  return JoinPath(dir.value(), "connections.json");
}

StateFile::StateFile(std::shared_ptr<CredentialStore> secrets) : secrets_(std::move(secrets)) {}

SavedFile StateFile::Load() {
  auto path = ConfigFile();
  if (!path.ok()) return {};
  // Writes cut off by a killed process would otherwise pile up for ever.
  RemoveStaleTempFiles(DirName(path.value()), kTempPrefix);
  auto read = ReadWholeFile(path.value());
  if (!read.ok()) {
    keep_aside_ = true;
    return {};
  }
  if (read->missing) return {};
  auto decoded = DecodeSavedFile(read->contents);
  if (!decoded.ok()) {
    keep_aside_ = true;
    return {};
  }
  SavedFile f = std::move(decoded).value();
  if (secrets_) {
    ForEachSecret(f, [&](const std::string& kind, const std::string& id, std::string& value) {
      // A secret still written in plain moves to the store with the next write.
      if (!value.empty()) return;
      // Records of an old format have no id yet and so no item.
      if (kind.rfind("profile.", 0) == 0 && id.empty()) return;
      auto found = secrets_->Lookup(kind, id);
      if (found.ok() && found->has_value()) {
        value = **found;
        stored_[{kind, id}] = value;
      }
    });
  }
  return f;
}

Status StateFile::Save(const SavedFile& file) {
  auto path = ConfigFile();
  if (!path.ok()) return path.error();
  if (Status s = MakeDirs(DirName(path.value()), 0700); !s.ok()) return s;
  ::chmod(DirName(path.value()).c_str(), 0700);

  if (secrets_) {
    Status failed;
    ForEachSecret(file,
                  [&](const std::string& kind, const std::string& id, const std::string& value) {
                    ItemKey key{kind, id};
                    auto known = stored_.find(key);
                    if (!value.empty()) {
                      if (known != stored_.end() && known->second == value) return;
                      if (Status s = secrets_->Store(kind, id, value); !s.ok()) {
                        if (failed.ok()) failed = s;
                        return;
                      }
                      stored_[key] = value;
                    } else if (known != stored_.end()) {
                      (void)secrets_->Clear(kind, id);
                      stored_.erase(known);
                    }
                  });
    // The file never carries a secret, so a refused store ends the write.
    if (!failed.ok()) return failed;
  }

  if (keep_aside_) {
    std::string aside = path.value() + ".unreadable-" + FileTimeStamp();
    if (::rename(path.value().c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return Error("rename " + path.value() + " " + aside + ": " + ErrnoError(errno).message());
    keep_aside_ = false;
    kept_aside_ = aside;
  }
  return ReplaceFile(path.value(), EncodeSavedFile(file), kTempPrefix);
}

std::map<std::string, Profile> NormalizeProfiles(std::map<std::string, Profile> profiles) {
  std::map<std::string, Profile> out;
  for (auto& [key, p] : profiles) {
    if (p.engine.empty()) {
      for (const char* e : kEngines)
        if (key == e) p.engine = key;
    }
    if (IsBlank(p.id)) p.id = NewID();
    if (IsBlank(p.name)) p.name = p.engine;
    std::string id = p.id;
    out[id] = std::move(p);
  }
  return out;
}

void NormalizeTunnels(SavedFile& file) {
  if (file.tunnels.empty() && !IsBlank(file.tunnel.port)) {
    TunnelConfig t = file.tunnel;
    t.mode = "expose";
    t.is_public = true;
    file.tunnels.push_back(std::move(t));
  }
  for (auto& t : file.tunnels) {
    t.port = Trim(t.port);
    t.tunnel_id = Trim(t.tunnel_id);
    t.listen = Trim(t.listen);
    if (t.mode.empty()) {
      t.mode = "expose";
      t.is_public = true;
    }
    if (t.id.empty()) t.id = NewID();
    if (IsBlank(t.name)) t.name = "Tunnel " + t.port;
  }
}

}  // namespace kolm::local
