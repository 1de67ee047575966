#include "local/folders/folder_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <shared_mutex>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "local/print/hub_address.h"

namespace kolm::local {
namespace {

const char kFailed[] = "Status fehlgeschlagen";
const char kWatching[] = "Überwachung an";
const char kPending[] = "pending:";
constexpr size_t kPendingLen = sizeof kPending - 1;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The entry names of a folder in byte order; fails when the folder cannot be read.
bool ListNames(int dirfd, std::vector<std::string>* names) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names->emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

bool IgnoredDrop(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  // Endings of files still being written by browsers, copy tools and sync clients.
  static constexpr std::array<std::string_view, 8> kEndings = {
      ".download", ".crdownload", ".part",   ".tmp",
      ".ds_store", ".filepart",   ".crswap", ".syncpart"};
  static constexpr std::array<std::string_view, 2> kNames = {"thumbs.db", "desktop.ini"};
  char buf[64];
  std::string long_lower;
  std::string_view lower;
  if (name.size() <= sizeof buf) {
    for (size_t i = 0; i < name.size(); ++i)
      buf[i] = static_cast<char>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
    lower = std::string_view(buf, name.size());
  } else {
    long_lower = ToLowerAscii(name);
    lower = long_lower;
  }
  for (std::string_view e : kEndings)
    if (EndsWith(lower, e) || lower == e.substr(1)) return true;
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

std::string FileSignature(const struct stat& st) {
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  char buf[48];
  char* end = std::to_chars(buf, buf + 20, static_cast<long long>(st.st_size)).ptr;
  *end++ = ':';
  end = std::to_chars(end, buf + sizeof buf, ns).ptr;
  return std::string(buf, end);
}

FolderService::~FolderService() {
  Stop();
}

Result<FolderLink> FolderService::AddFolder(const std::string& raw_path,
                                            const std::string& space_id,
                                            const std::string& space_name) {
  std::string path = Trim(raw_path);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("Der Ordner ist nicht erreichbar.");
  if (IsBlank(space_id)) return Error("Die Ablage fehlt.");
  FolderLink f{NewID(), path, space_id,  space_name,
               true,    "ok", kWatching, "Neue Dateien werden abgelegt."};
  std::lock_guard lock(d_.mu);
  d_.file.folders.push_back(f);
  if (Status st2 = d_.PersistLocked(); !st2.ok()) return st2.error();
  return f;
}

void FolderService::SetFolderEnabled(const std::string& id, bool enabled) {
  std::lock_guard lock(d_.mu);
  for (auto& f : d_.file.folders) {
    if (f.id != id) continue;
    f.enabled = enabled;
    if (enabled) {
      f.state = "ok";
      f.label = kWatching;
      f.detail = "Neue Dateien werden abgelegt und danach aus dem Ordner entfernt.";
    } else {
      f.state = "idle";
      f.label = "Überwachung aus";
      f.detail.clear();
    }
    (void)d_.PersistLocked();
    return;
  }
}

void FolderService::RemoveFolder(const std::string& id) {
  std::lock_guard lock(d_.mu);
  std::erase_if(d_.file.folders, [&](const FolderLink& f) { return f.id == id; });
  d_.folders.seen.erase(id);
  (void)d_.PersistLocked();
}

void FolderService::WatchFolders(AddressSource address) {
  {
    std::lock_guard lock(d_.mu);
    if (d_.folders.watching) return;
    d_.folders.watching = true;
  }
  watcher_ = std::thread([this, address = std::move(address)] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + deps_.interval;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(stop_mu_);
        if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      }
      ScanFolders(address);
      // Ticks that fell due during a long scan are dropped, not caught up.
      auto now = Clock::now();
      while (next <= now) next += deps_.interval;
    }
  });
}

void FolderService::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void FolderService::ScanFolders(const AddressSource& source) {
  std::vector<FolderLink> folders;
  {
    std::shared_lock lock(d_.mu);
    folders = d_.file.folders;
  }
  std::string address = NormalizeAddress(source ? source() : std::string());
  for (const auto& f : folders)
    if (f.enabled) ScanFolder(address, f);
}

void FolderService::ScanFolder(const std::string& address, const FolderLink& folder) {
  Fd dir{::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> names;
  if (dir.fd < 0 || !ListNames(dir.fd, &names)) {
    NoteFolder(folder.id, "failed", kFailed, "Der Ordner ist nicht erreichbar.");
    return;
  }
  // Looked at without the lock, compared under it once, filed one after the other without it.
  struct Seen {
    const std::string* name;
    std::string path, signature;
  };
  std::vector<Seen> files;
  files.reserve(names.size());
  for (const auto& name : names) {
    if (IgnoredDrop(name)) continue;
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || st.st_size == 0) continue;
    files.push_back({&name, JoinPath(folder.path, name), FileSignature(st)});
  }
  // Unchanged files leave the marks as they are: a shared hold suffices and the state counts as
  // unchanged.
  {
    std::shared_lock lock(d_.mu);
    auto marks = d_.folders.seen.find(folder.id);
    bool all_handled = marks != d_.folders.seen.end();
    for (size_t i = 0; all_handled && i < files.size(); ++i) {
      auto m = marks->second.find(files[i].path);
      all_handled = m != marks->second.end() && m->second == files[i].signature;
    }
    if (all_handled) return;
  }
  std::vector<const Seen*> due;
  {
    std::lock_guard lock(d_.mu);
    auto& marks = d_.folders.seen[folder.id];
    for (const auto& f : files) {
      std::string& mark = marks[f.path];
      if (mark == f.signature) continue;
      std::string_view m = mark;
      if (m.size() == f.signature.size() + kPendingLen && StartsWith(m, kPending) &&
          m.substr(kPendingLen) == f.signature) {
        mark = f.signature;
        due.push_back(&f);
      } else {
        mark.assign(kPending).append(f.signature);
      }
    }
  }
  for (const Seen* f : due) UploadDroppedFile(address, f->path, *f->name, folder, f->signature);
}

void FolderService::ForgetMark(const std::string& folder_id, const std::string& path) {
  std::lock_guard lock(d_.mu);
  auto it = d_.folders.seen.find(folder_id);
  if (it != d_.folders.seen.end()) it->second.erase(path);
}

void FolderService::UploadDroppedFile(const std::string& address, const std::string& path,
                                      const std::string& name, const FolderLink& folder,
                                      const std::string& signature) {
  if (address.empty() || !d_.cookies()) {
    NoteFolder(folder.id, "failed", kFailed, "Bitte zuerst in KOLM AI anmelden.");
    ForgetMark(folder.id, path);
    return;
  }
  // Only plain files, never through a link, and never blocking on a pipe.
  Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  if (FileSignature(st) != signature) {
    // Changed since the scan: it counts as new again.
    ForgetMark(folder.id, path);
    return;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  if (content.empty()) return;

  auto host = AddressHost(address);
  if (!host.ok()) return;
  std::string cookie = d_.cookies()(host.value());
  bool pdf = EndsWith(ToLowerAscii(name), ".pdf") ||
             std::string_view(content).substr(0, 1024).find("%PDF") != std::string_view::npos;
  Status up = deps_.upload
                  ? deps_.upload(address, cookie, folder.space_id, name,
                                 pdf ? "application/pdf" : "application/octet-stream", content)
                  : Status(Error("Das Hochladen ist nicht verfügbar."));
  if (!up.ok()) {
    NoteFolder(folder.id, "failed", kFailed, name + ": " + up.message());
    ForgetMark(folder.id, path);
    return;
  }
  // Written to again while it was being sent: keep it, it is filed anew once it is stable.
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && FileSignature(now) != signature) {
    ForgetMark(folder.id, path);
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    NoteFolder(folder.id, "failed", kFailed,
               name + " liegt in der Ablage, konnte lokal aber nicht gelöscht werden: " +
                   ErrnoError(errno).message());
    return;
  }
  ForgetMark(folder.id, path);
  NoteFolder(folder.id, "ok", kWatching, "Zuletzt abgelegt und aus dem Ordner entfernt: " + name);
  d_.Announce("Ablage", name + " wurde abgelegt");
}

void FolderService::NoteFolder(const std::string& id, const std::string& state,
                               const std::string& label, const std::string& detail) {
  std::lock_guard lock(d_.mu);
  for (auto& f : d_.file.folders) {
    if (f.id != id) continue;
    f.state = state;
    f.label = label;
    f.detail = detail;
  }
}

}  // namespace kolm::local
