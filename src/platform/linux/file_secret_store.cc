/*
 * Keeps secrets as JSON text on disk, grouped by kind and then by id. Store and Clear take the
 * process mutex first and the folder lock second, then read the file, change the parsed object and
 * write all of it back; Lookup takes the mutex and only reads. Nothing is kept in memory between
 * calls, so the folder lock has to cover the read as well as the write, or a change made by
 * another process in between would be lost.
 */
#include "platform/linux/file_secret_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/json.h"

namespace kolm::platform {
namespace {

constexpr char kSecretsTempPrefix[] = ".secrets.json.tmp-";

// An exclusive lock on the folder for one read-modify-write; released when it goes.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      // A signal can end the wait with EINTR before the lock is granted, so the request is made
      // again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and let go of the lock early.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

Error Unreadable(const std::string& path) {
  return Error("die Geheimnisdatei " + path + " ist unlesbar");
}

// The file's items; an empty object when it does not exist.
Result<Json> ReadItems(const std::string& path) {
  auto read = ReadWholeFile(path);
  if (!read.ok()) return read.error();
  if (read->missing) return Json::object();
  // With exceptions off, bad text parses to a discarded value, which is not an object either, so
  // one check catches both "not json" and "[]".
  Json items = Json::parse(read->contents, nullptr, false);
  if (!items.is_object()) return Unreadable(path);
  // Checking both levels here lets Store, Lookup and Clear index, search and convert without
  // meeting a wrong type.
  for (const auto& [kind, ids] : items.items()) {
    if (!ids.is_object()) return Unreadable(path);
    for (const auto& [id, secret] : ids.items())
      if (!secret.is_string()) return Unreadable(path);
  }
  return items;
}

Status WriteItems(const std::string& path, const Json& items) {
  std::string bytes = items.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return ReplaceFile(path, bytes, kSecretsTempPrefix);
}

// Moves a file that is not ours to read aside, so that storing a secret does not lose it.
Status KeepAside(const std::string& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = path + ".unreadable-" + stamp;
  // ENOENT means the file is already gone: nothing is left to keep, so the store goes on.
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
    return ErrnoError(errno).Wrap("rename " + path);
  return Status::Ok();
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::string path) : path_(std::move(path)) {}

Status FileCredentialStore::Store(const std::string& kind, const std::string& id,
                                  const std::string& secret) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::string dir = DirName(path_);
  if (Status s = MakeDirs(dir, 0700); !s.ok()) return s;
  // A folder made earlier with a wider mode (or by someone else's umask) is narrowed.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError(errno).Wrap("chmod " + dir);
  FolderLock lock(dir);
  // Swept under the lock, since until then another process may be in the middle of a write with
  // this prefix.
  RemoveStaleTempFiles(dir, kSecretsTempPrefix);
  auto items = ReadItems(path_);
  if (!items.ok()) {
    if (Status s = KeepAside(path_); !s.ok()) return s;
    items = Json::object();
  }
  (*items)[kind][id] = secret;
  return WriteItems(path_, *items);
}

Result<std::optional<std::string>> FileCredentialStore::Lookup(const std::string& kind,
                                                               const std::string& id) {
  std::lock_guard<std::mutex> hold(mu_);
  auto items = ReadItems(path_);
  if (!items.ok()) return items.error();
  auto k = items->find(kind);
  if (k == items->end()) return std::optional<std::string>();
  auto i = k->find(id);
  if (i == k->end()) return std::optional<std::string>();
  return std::optional<std::string>(i->get<std::string>());
}

Status FileCredentialStore::Clear(const std::string& kind, const std::string& id) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::string dir = DirName(path_);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return Status::Ok();
  FolderLock lock(dir);
  auto items = ReadItems(path_);
  if (!items.ok()) return items.error();
  auto k = items->find(kind);
  if (k == items->end() || !k->contains(id)) return Status::Ok();
  k->erase(id);
  // Clearing the last id of a kind drops the kind too: {"db": {"kunden": "x"}} becomes {}. The
  // file itself stays.
  if (k->empty()) items->erase(k);
  return WriteItems(path_, *items);
}

Result<std::string> SecretFilePath() {
  auto dir = AppStateDir();
  if (!dir.ok()) return dir.error();
  return JoinPath(*dir, "secrets.json");
}

}  // namespace kolm::platform
