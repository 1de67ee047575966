#include "local/folders/folder_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "local/print/hub_address.h"
#include "local/server/api.h"

namespace kolm::local {
namespace {

const char kWatching[] = "Überwachung an";
const char kPending[] = "pending:";
constexpr size_t kPendingLen = sizeof kPending - 1;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Every so many quick scans a full one, for changes neither the directory times nor the watch
// show (a file written to on another machine, on a shared folder).
constexpr int kQuickScans = 30;

// What the watch reports: every change of a name, and writes and attribute changes of a file.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

long long Nanos(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

long long WallNanos() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return Nanos(t);
}

// The signature of a candidate entry, empty when it is none (unreadable, a directory, empty).
std::string Candidate(int dirfd, const char* name, bool* is_dir = nullptr) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return {};
  return FileSignature(st);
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
  long long ns = Nanos(st.st_mtim);
  char buf[48];
  char* end = std::to_chars(buf, buf + 20, static_cast<long long>(st.st_size)).ptr;
  *end++ = ':';
  end = std::to_chars(end, buf + sizeof buf, ns).ptr;
  return std::string(buf, end);
}

FolderService::Watch::~Watch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderService::Watch::Start(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  if (::inotify_add_watch(fd_, path.c_str(), kWatchMask) < 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool FolderService::Watch::Drain(std::vector<std::string>* written) {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buf[16384];
  bool known = true;
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return known && errno == EAGAIN;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_IGNORED) {
        // The watch ended with its folder; the next full look starts another.
        ::close(fd_);
        fd_ = -1;
        return false;
      }
      // A lost notice, or a name that came or went: the directory has to be listed again.
      if (e->mask & ~(IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_ISDIR) || e->len == 0) {
        known = false;
        continue;
      }
      if (known) written->emplace_back(e->name);
    }
  }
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
  StateOwner::SaveTicket saved;
  {
    std::lock_guard lock(d_.mu);
    FoldersSavedOf(d_.file).folders.push_back(f);
    saved = d_.QueueSaveLocked();
  }
  if (Status st2 = d_.AwaitSave(std::move(saved)); !st2.ok()) return st2.error();
  return f;
}

void FolderService::SetFolderEnabled(const std::string& id, bool enabled) {
  std::optional<StateOwner::SaveTicket> saved;
  {
    std::lock_guard lock(d_.mu);
    for (auto& f : FoldersSavedOf(d_.file).folders) {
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
      saved = d_.QueueSaveLocked();
      break;
    }
  }
  if (saved) (void)d_.AwaitSave(std::move(*saved));
}

void FolderService::RemoveFolder(const std::string& id) {
  StateOwner::SaveTicket saved;
  {
    std::lock_guard lock(d_.mu);
    std::erase_if(FoldersSavedOf(d_.file).folders,
                  [&](const FolderLink& f) { return f.id == id; });
    FoldersOf(d_).seen.erase(id);
    saved = d_.QueueSaveLocked();
    std::lock_guard<std::mutex> listings(listings_mu_);
    listings_.erase(id);
  }
  (void)d_.AwaitSave(std::move(saved));
}

void FolderService::WatchFolders(AddressSource address) {
  {
    std::lock_guard lock(d_.mu);
    if (FoldersOf(d_).watching) return;
    FoldersOf(d_).watching = true;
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
    folders = FoldersSavedOf(d_.file).folders;
  }
  std::string address = TrimAddress(source ? source() : std::string());
  for (const auto& f : folders)
    if (f.enabled) ScanFolder(address, f);
}

bool FolderService::ListFolder(int dirfd, const std::string& path, Listing* out) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  out->files.clear();
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || IgnoredDrop(n)) continue;
    if (e->d_type == DT_DIR) continue;
    bool is_dir = false;
    std::string sig = Candidate(dirfd, e->d_name, &is_dir);
    if (is_dir) continue;
    out->files.push_back({std::string(n), JoinPath(path, n), std::move(sig)});
  }
  ::closedir(dir);
  std::sort(out->files.begin(), out->files.end(),
            [](const Listing::Entry& a, const Listing::Entry& b) { return a.name < b.name; });
  return true;
}

void FolderService::ScanFolder(const std::string& address, const FolderLink& folder) {
  Fd dir{::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat ds;
  Listing listing;
  {
    std::lock_guard<std::mutex> lock(listings_mu_);
    auto it = listings_.find(folder.id);
    if (it != listings_.end()) {
      listing = std::move(it->second);
      listings_.erase(it);
    }
  }
  bool readable = dir.fd >= 0 && ::fstat(dir.fd, &ds) == 0;
  const long long settle =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.settle).count();
  // The directory's times change with every name that comes, goes or is replaced; ctime also
  // catches a time set back by hand.
  std::vector<std::string> written;
  bool quick = readable && !listing.files.empty() && listing.quick_scans < kQuickScans &&
               (!listing.watching || listing.watch.Drain(&written)) &&
               listing.dev == ds.st_dev && listing.ino == ds.st_ino &&
               listing.mtime == Nanos(ds.st_mtim) && listing.ctime == Nanos(ds.st_ctim) &&
               listing.mtime + settle < listing.listed_at &&
               listing.ctime + settle < listing.listed_at;
  // Entries whose signature is fresh from this scan.
  std::vector<size_t> looked;
  if (quick) {
    ++listing.quick_scans;
    // Only files that are not handled-and-unchanged are looked at again: pending ones (they may
    // still grow), forgotten ones (failed upload), those that were no candidate yet, and those
    // the watch saw written to.
    std::sort(written.begin(), written.end());
    {
      std::shared_lock lock(d_.mu);
      auto marks = FoldersOf(d_).seen.find(folder.id);
      for (size_t i = 0; i < listing.files.size(); ++i) {
        const auto& e = listing.files[i];
        if (!e.signature.empty() && marks != FoldersOf(d_).seen.end() &&
            !std::binary_search(written.begin(), written.end(), e.name)) {
          auto m = marks->second.find(e.path);
          if (m != marks->second.end() && m->second == e.signature) continue;
        }
        looked.push_back(i);
      }
    }
    for (size_t i : looked)
      listing.files[i].signature = Candidate(dir.fd, listing.files[i].name.c_str());
  } else {
    listing.quick_scans = 0;
    // Watching starts before the listing, so that nothing written after it goes unseen; what
    // the watch saw before is covered by the listing. A folder replaced at its path needs a new
    // watch.
    if (listing.watching && listing.watch.alive() && readable && listing.dev == ds.st_dev &&
        listing.ino == ds.st_ino) {
      std::vector<std::string> seen_before;
      (void)listing.watch.Drain(&seen_before);
    } else {
      listing.watching = readable && listing.watch.Start(folder.path);
    }
    listing.listed_at = WallNanos();
    if (!readable || !ListFolder(dir.fd, folder.path, &listing)) {
      NoteFolder(folder.id, "failed", kStatusFailed, "Der Ordner ist nicht erreichbar.");
      return;
    }
    listing.dev = ds.st_dev;
    listing.ino = ds.st_ino;
    listing.mtime = Nanos(ds.st_mtim);
    listing.ctime = Nanos(ds.st_ctim);
    looked.resize(listing.files.size());
    for (size_t i = 0; i < looked.size(); ++i) looked[i] = i;
  }
  std::erase_if(looked, [&](size_t i) { return listing.files[i].signature.empty(); });

  // Unchanged files leave the marks as they are: a shared hold suffices and the state counts as
  // unchanged.
  bool all_handled;
  {
    std::shared_lock lock(d_.mu);
    auto marks = FoldersOf(d_).seen.find(folder.id);
    all_handled = looked.empty() || marks != FoldersOf(d_).seen.end();
    for (size_t k = 0; all_handled && k < looked.size(); ++k) {
      const auto& e = listing.files[looked[k]];
      auto m = marks->second.find(e.path);
      all_handled = m != marks->second.end() && m->second == e.signature;
    }
  }
  std::vector<Listing::Entry> due;
  if (!all_handled) {
    std::lock_guard lock(d_.mu);
    auto& marks = FoldersOf(d_).seen[folder.id];
    for (size_t i : looked) {
      const auto& f = listing.files[i];
      std::string& mark = marks[f.path];
      if (mark == f.signature) continue;
      std::string_view m = mark;
      if (m.size() == f.signature.size() + kPendingLen && StartsWith(m, kPending) &&
          m.substr(kPendingLen) == f.signature) {
        mark = f.signature;
        due.push_back(f);
      } else {
        mark.assign(kPending).append(f.signature);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(listings_mu_);
    listings_[folder.id] = std::move(listing);
  }
  for (const auto& f : due) UploadDroppedFile(address, f.path, f.name, folder, f.signature);
}

void FolderService::ForgetMark(const std::string& folder_id, const std::string& path) {
  std::lock_guard lock(d_.mu);
  auto it = FoldersOf(d_).seen.find(folder_id);
  if (it != FoldersOf(d_).seen.end()) it->second.erase(path);
}

void FolderService::UploadDroppedFile(const std::string& address, const std::string& path,
                                      const std::string& name, const FolderLink& folder,
                                      const std::string& signature) {
  if (address.empty() || !d_.cookies()) {
    NoteFolder(folder.id, "failed", kStatusFailed, "Bitte zuerst in KOLM AI anmelden.");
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
  // The file is streamed to the hub from this descriptor, never read whole into memory.
  char head[1024];
  ssize_t n;
  do n = ::pread(fd.fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return;

  auto host = AddressHost(address);
  if (!host.ok()) return;
  std::string cookie = d_.cookies()(host.value());
  bool pdf = EndsWith(ToLowerAscii(name), ".pdf") ||
             std::string_view(head, static_cast<size_t>(n)).find("%PDF") != std::string_view::npos;
  Status up = deps_.upload
                  ? deps_.upload(address, cookie, folder.space_id, name,
                                 pdf ? "application/pdf" : "application/octet-stream", fd.fd)
                  : Status(Error("Das Hochladen ist nicht verfügbar."));
  if (!up.ok()) {
    NoteFolder(folder.id, "failed", kStatusFailed, name + ": " + up.message());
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
    NoteFolder(folder.id, "failed", kStatusFailed,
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
  bool changed = false;
  for (auto& f : FoldersSavedOf(d_.file).folders) {
    if (f.id != id || (f.state == state && f.label == label && f.detail == detail)) continue;
    f.state = state;
    f.label = label;
    f.detail = detail;
    changed = true;
  }
  // The same note again (a folder that stays unreachable, scan after scan) changes nothing the
  // state answer shows: it must cost no rebuild.
  if (!changed) StateMutex::HeldUnchanged();
}

}  // namespace kolm::local
