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
#include <cstdlib>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "local/hub/session.h"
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

// A plain file with no other name: a hard link would let a file from elsewhere be sent, and
// removing the link would not remove that file anyway.
bool Sendable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size > 0;
}

// The signature of a candidate entry, empty when it is none (unreadable, a directory, a link, a
// device, empty).
std::string Candidate(int dirfd, const char* name, bool* is_dir = nullptr) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  if (!Sendable(st)) return {};
  return FileSignature(st);
}

// The real path, also of a folder that does not exist yet (the settings folder before the first
// write): its nearest existing parent resolved, the rest appended.
std::string RealPath(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    ::free(real);
    return out;
  }
  std::string parent = DirName(path);
  if (parent.empty() || parent == path) return path;
  return JoinPath(RealPath(parent), path.substr(path.find_last_of('/') + 1));
}

bool Within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && StartsWith(path, dir) &&
                         (dir == "/" || path[dir.size()] == '/'));
}

std::string ClockTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Failures that are the hub's, not the file's: the hub is asked again only after a pause.
bool HubFailure(const Error& e) {
  return e.code() == ErrorCode::kUnavailable || e.code() == ErrorCode::kTimedOut;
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

std::string RefusedFolder(const std::string& path) {
  std::string real = RealPath(path);
  const char* home_env = std::getenv("HOME");
  if (home_env && home_env[0] == '/') {
    std::string home = RealPath(home_env);
    if (real == home)
      return "Der Benutzerordner selbst kann nicht überwacht werden; bitte einen Unterordner "
             "wählen.";
    if (Within(real, home) && real[home.size() + (home == "/" ? 0 : 1)] == '.')
      return "Versteckte Ordner des Benutzerordners (wie ~/.ssh oder ~/.gnupg) können nicht "
             "überwacht werden.";
  }
  if (auto settings = AppConfigDir(); settings.ok()) {
    std::string own = RealPath(settings.value());
    if (Within(real, own))
      return "Der Ordner enthält die Einstellungen von KOLM AI und kann nicht überwacht werden.";
    if (Within(own, real))
      return "Der Ordner enthält den Einstellungsordner von KOLM AI (" + own +
             ") und kann nicht überwacht werden; bitte einen Unterordner wählen.";
  }
  return {};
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
  if (std::string why = RefusedFolder(path); !why.empty())
    return Error(why, ErrorCode::kInvalidInput);
  FolderLink f{NewID(), path, space_id,  space_name,
               true,    "ok", kWatching, "Neue Dateien werden abgelegt."};
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  Status saved = d_.Commit([&]() -> StateOwner::Undo {
    FoldersSavedOf(d_.file).folders.push_back(f);
    return [this, id = f.id](const SavedFile&) {
      std::erase_if(FoldersSavedOf(d_.file).folders,
                    [&](const FolderLink& g) { return g.id == id; });
    };
  });
  if (!saved.ok()) return saved.error();
  return f;
}

Status FolderService::SetFolderEnabled(const std::string& id, bool enabled) {
  std::string path;
  {
    std::shared_lock lock(d_.mu);
    for (const auto& f : FoldersSavedOf(d_.file).folders)
      if (f.id == id) path = f.path;
  }
  // Switching on is the user's word that the folder as it is now is the one to watch.
  struct stat st {};
  bool present = enabled && !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (enabled && !path.empty()) {
    if (std::string why = RefusedFolder(path); !why.empty())
      return Error(why, ErrorCode::kInvalidInput);
  }
  return d_.Commit([&]() -> StateOwner::Undo {
    auto& folders = FoldersSavedOf(d_.file).folders;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderLink& f) { return f.id == id; });
    if (it == folders.end()) return nullptr;
    FolderLink& f = *it;
    f.enabled = enabled;
    if (enabled) {
      f.state = "ok";
      f.label = kWatching;
      f.detail = "Neue Dateien werden abgelegt und danach aus dem Ordner entfernt.";
      // A folder missing now takes the identity of the one found at the next scan.
      f.device = present ? static_cast<uint64_t>(st.st_dev) : 0;
      f.inode = present ? static_cast<uint64_t>(st.st_ino) : 0;
    } else {
      f.state = "idle";
      f.label = "Überwachung aus";
      f.detail.clear();
    }
    // The status texts change with every scan; whether the switch still stands is what counts.
    return [this, id, enabled](const SavedFile& disk) {
      const auto& saved = FoldersSavedOf(disk).folders;
      auto was =
          std::find_if(saved.begin(), saved.end(), [&](const FolderLink& g) { return g.id == id; });
      if (was == saved.end()) return;  // never saved: its own undo removes it
      for (auto& g : FoldersSavedOf(d_.file).folders)
        if (g.id == id && g.enabled == enabled) g = *was;
    };
  });
}

Status FolderService::RemoveFolder(const std::string& id) {
  Status st = d_.Commit([&]() -> StateOwner::Undo {
    auto& folders = FoldersSavedOf(d_.file).folders;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderLink& f) { return f.id == id; });
    if (it == folders.end()) return nullptr;
    // Put back where it stood, as it is on disk.
    size_t at = static_cast<size_t>(it - folders.begin());
    std::erase_if(folders, [&](const FolderLink& f) { return f.id == id; });
    return [this, id, at](const SavedFile& disk) {
      auto& now = FoldersSavedOf(d_.file).folders;
      if (std::any_of(now.begin(), now.end(), [&](const FolderLink& g) { return g.id == id; }))
        return;
      for (const auto& f : FoldersSavedOf(disk).folders)
        if (f.id == id)
          now.insert(now.begin() + static_cast<std::ptrdiff_t>(std::min(at, now.size())), f);
    };
  });
  if (!st.ok()) return st;
  std::lock_guard lock(d_.mu);
  FoldersOf(d_).seen.erase(id);
  ++FoldersOf(d_).marks_version;
  std::lock_guard<std::mutex> listings(listings_mu_);
  listings_.erase(id);
  return st;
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

bool FolderService::CheckIdentity(const FolderLink& folder, int dirfd, const struct stat& ds) {
  const auto dev = static_cast<uint64_t>(ds.st_dev);
  const auto ino = static_cast<uint64_t>(ds.st_ino);
  if (folder.device == dev && folder.inode == ino) return true;
  std::string why;
  if (folder.device != 0 || folder.inode != 0) {
    // Only a folder made anew where the old one was deleted goes on: the user's own, not a
    // link, and empty. A link to elsewhere or a folder moved here would be uploaded and emptied.
    struct stat ls;
    bool fresh = ::lstat(folder.path.c_str(), &ls) == 0 && S_ISDIR(ls.st_mode) &&
                 ls.st_dev == ds.st_dev && ls.st_ino == ds.st_ino && ls.st_uid == ::geteuid();
    if (fresh) {
      Fd self{::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      DIR* d = self.fd >= 0 ? ::fdopendir(self.fd) : nullptr;
      if (!d) {
        fresh = false;
      } else {
        self.fd = -1;  // the stream owns it now
        while (dirent* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n != "." && n != "..") fresh = false;
        }
        ::closedir(d);
      }
    }
    if (!fresh)
      why =
          "Der Ordner wurde ersetzt (etwa durch einen Verweis an einen anderen Ort); die "
          "Überwachung ist aus, damit dort nichts gelesen oder gelöscht wird. Bitte den Ordner "
          "prüfen und die Überwachung wieder einschalten.";
  }
  if (why.empty()) why = RefusedFolder(folder.path);
  if (!why.empty()) {
    StopWatching(folder.id, why);
    return false;
  }
  // Older records take the identity at their first scan; a failed save keeps it in memory.
  (void)d_.Commit([&]() -> StateOwner::Undo {
    for (auto& f : FoldersSavedOf(d_.file).folders) {
      if (f.id != folder.id) continue;
      f.device = dev;
      f.inode = ino;
    }
    return [](const SavedFile&) {};
  });
  return true;
}

void FolderService::StopWatching(const std::string& id, const std::string& why) {
  std::string path;
  // Not undone when the save fails: watching stays off for this run at least, and at the next
  // start the check stops it again.
  (void)d_.Commit([&]() -> StateOwner::Undo {
    for (auto& f : FoldersSavedOf(d_.file).folders) {
      if (f.id != id) continue;
      f.enabled = false;
      f.state = "failed";
      f.label = kStatusFailed;
      f.detail = why;
      path = f.path;
    }
    return [](const SavedFile&) {};
  });
  {
    std::lock_guard<std::mutex> lock(listings_mu_);
    listings_.erase(id);
  }
  if (!path.empty()) d_.Announce("Ablage", "Die Überwachung von " + path + " ist aus: " + why);
}

std::optional<std::string> FolderService::Paused(const std::string& address) {
  std::lock_guard<std::mutex> lock(pauses_mu_);
  auto it = pauses_.find(address);
  if (it == pauses_.end() || std::chrono::steady_clock::now() >= it->second.until)
    return std::nullopt;
  return it->second.why;
}

std::string FolderService::PauseHub(const std::string& address, const std::string& what) {
  std::lock_guard<std::mutex> lock(pauses_mu_);
  HubPause& p = pauses_[address];
  p.length =
      p.length.count() == 0 ? deps_.first_pause : std::min(p.length * 2, deps_.longest_pause);
  p.until = std::chrono::steady_clock::now() + p.length;
  p.why = "Das Hochladen ruht bis " + ClockTime(std::chrono::system_clock::now() + p.length) +
          ": " + what;
  return p.why;
}

void FolderService::ScanFolder(const std::string& address, const FolderLink& folder) {
  Fd dir{::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
  struct stat ds;
  bool readable = dir.fd >= 0 && ::fstat(dir.fd, &ds) == 0;
  if (readable && !CheckIdentity(folder, dir.fd, ds)) return;
  if (auto why = Paused(address)) {
    NoteFolder(folder.id, "failed", kStatusFailed, *why);
    return;
  }
  Listing listing;
  {
    std::lock_guard<std::mutex> lock(listings_mu_);
    auto it = listings_.find(folder.id);
    if (it != listings_.end()) {
      listing = std::move(it->second);
      listings_.erase(it);
    }
  }
  const long long settle =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.settle).count();
  // The directory's times change with every name that comes, goes or is replaced; ctime also
  // catches a time set back by hand.
  std::vector<std::string> written;
  bool quick = readable && !listing.files.empty() && listing.quick_scans < kQuickScans &&
               (!listing.watching || listing.watch.Drain(&written)) && listing.dev == ds.st_dev &&
               listing.ino == ds.st_ino && listing.mtime == Nanos(ds.st_mtim) &&
               listing.ctime == Nanos(ds.st_ctim) && listing.mtime + settle < listing.listed_at &&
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
      const FoldersState& st = FoldersOf(std::as_const(d_));
      // While no mark changed since the last scan, its findings stand and nothing is looked up.
      bool known =
          listing.marks_seen == st.marks_version && listing.handled.size() == listing.files.size();
      auto marks = st.seen.find(folder.id);
      for (size_t i = 0; i < listing.files.size(); ++i) {
        const auto& e = listing.files[i];
        if (!e.signature.empty() && !std::binary_search(written.begin(), written.end(), e.name)) {
          if (known) {
            if (listing.handled[i]) continue;
          } else if (marks != st.seen.end()) {
            auto m = marks->second.find(e.path);
            if (m != marks->second.end() && m->second == e.signature) continue;
          }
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
      // Through the open folder, never the path, which may lead elsewhere by now.
      listing.watching = readable && listing.watch.Start("/proc/self/fd/" + std::to_string(dir.fd));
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
    listing.handled.assign(listing.files.size(), 0);
    listing.marks_seen = Listing::kNoMarks;
  }
  if (listing.handled.size() != listing.files.size()) {
    listing.handled.assign(listing.files.size(), 0);
    listing.marks_seen = Listing::kNoMarks;
  }
  const bool full_look = looked.size() == listing.files.size();
  for (size_t i : looked) listing.handled[i] = 0;
  std::erase_if(looked, [&](size_t i) { return listing.files[i].signature.empty(); });

  // Unchanged files leave the marks as they are: a shared hold suffices and the state counts as
  // unchanged.
  bool all_handled = true;
  uint64_t version = 0;
  {
    std::shared_lock lock(d_.mu);
    const FoldersState& st = FoldersOf(std::as_const(d_));
    version = st.marks_version;
    auto marks = st.seen.find(folder.id);
    for (size_t i : looked) {
      const auto& e = listing.files[i];
      bool handled = false;
      if (marks != st.seen.end()) {
        auto m = marks->second.find(e.path);
        handled = m != marks->second.end() && m->second == e.signature;
      }
      listing.handled[i] = handled;
      all_handled = all_handled && handled;
    }
  }
  // The findings cover every file when all were looked at, else only together with the last
  // scan's while no mark changed since.
  bool findings = full_look || listing.marks_seen == version;
  std::vector<Listing::Entry> due;
  if (!all_handled) {
    std::lock_guard lock(d_.mu);
    FoldersState& st = FoldersOf(d_);
    findings = findings && st.marks_version == version;
    auto& marks = st.seen[folder.id];
    for (size_t i : looked) {
      const auto& f = listing.files[i];
      std::string& mark = marks[f.path];
      if (mark == f.signature) {
        listing.handled[i] = 1;
        continue;
      }
      std::string_view m = mark;
      if (m.size() == f.signature.size() + kPendingLen && StartsWith(m, kPending) &&
          m.substr(kPendingLen) == f.signature) {
        mark = f.signature;
        listing.handled[i] = 1;
        due.push_back(f);
      } else {
        mark.assign(kPending).append(f.signature);
      }
    }
    version = ++st.marks_version;
  }
  listing.marks_seen = findings ? version : Listing::kNoMarks;
  {
    std::lock_guard<std::mutex> lock(listings_mu_);
    listings_[folder.id] = std::move(listing);
  }
  for (size_t k = 0; k < due.size(); ++k) {
    const auto& f = due[k];
    if (UploadDroppedFile(address, dir.fd, f.path, f.name, folder, f.signature) == Outcome::kDone)
      continue;
    // Nothing more goes out this scan; the rest are due again as soon as sending can resume.
    std::lock_guard lock(d_.mu);
    auto& marks = FoldersOf(d_).seen[folder.id];
    for (size_t rest = k + 1; rest < due.size(); ++rest)
      marks[due[rest].path].assign(kPending).append(due[rest].signature);
    ++FoldersOf(d_).marks_version;
    break;
  }
}

void FolderService::ForgetMark(const std::string& folder_id, const std::string& path) {
  std::lock_guard lock(d_.mu);
  auto it = FoldersOf(d_).seen.find(folder_id);
  if (it != FoldersOf(d_).seen.end()) it->second.erase(path);
  ++FoldersOf(d_).marks_version;
}

FolderService::Outcome FolderService::UploadDroppedFile(const std::string& address, int dirfd,
                                                        const std::string& path,
                                                        const std::string& name,
                                                        const FolderLink& folder,
                                                        const std::string& signature) {
  if (address.empty() || !d_.cookies()) {
    NoteFolder(folder.id, "failed", kStatusFailed, "Bitte zuerst in KOLM AI anmelden.");
    ForgetMark(folder.id, path);
    return Outcome::kSignedOut;
  }
  // Only plain files of this very folder, never through a link, and never blocking on a pipe.
  Fd fd{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !Sendable(st)) return Outcome::kDone;
  if (FileSignature(st) != signature) {
    // Changed since the scan: it counts as new again.
    ForgetMark(folder.id, path);
    return Outcome::kDone;
  }
  // The file is streamed to the hub from this descriptor, never read whole into memory.
  char head[1024];
  ssize_t n;
  do n = ::pread(fd.fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return Outcome::kDone;

  auto target = CookieTargetOf(address);
  if (!target.ok()) return Outcome::kDone;
  std::string cookie = d_.cookies()(target.value());
  bool pdf = EndsWith(ToLowerAscii(name), ".pdf") ||
             std::string_view(head, static_cast<size_t>(n)).find("%PDF") != std::string_view::npos;
  Status up = deps_.upload
                  ? deps_.upload(address, cookie, folder.space_id, name,
                                 pdf ? "application/pdf" : "application/octet-stream", fd.fd)
                  : Status(Error("Das Hochladen ist nicht verfügbar."));
  if (!up.ok()) {
    std::string what = name + ": " + up.message();
    if (HubFailure(up.error())) {
      NoteFolder(folder.id, "failed", kStatusFailed, PauseHub(address, what));
      ForgetMark(folder.id, path);
      return Outcome::kHubPaused;
    }
    NoteFolder(folder.id, "failed", kStatusFailed, what);
    // Refused by the hub for what the file is (too large, not allowed): not sent again while
    // it stays as it is. Anything else is tried again.
    if (up.error().code() != ErrorCode::kInvalidInput) ForgetMark(folder.id, path);
    return Outcome::kDone;
  }
  {
    std::lock_guard<std::mutex> lock(pauses_mu_);
    pauses_.erase(address);
  }
  // Only the file that was sent goes: the same inode, unchanged since it was opened. One
  // written to or replaced while it was being sent (cp -p keeps size and mtime, not the change
  // time) is kept and filed anew once it is stable.
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino || Nanos(now.st_ctim) != Nanos(st.st_ctim) ||
      FileSignature(now) != signature || !Sendable(now)) {
    ForgetMark(folder.id, path);
    return Outcome::kDone;
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    NoteFolder(folder.id, "failed", kStatusFailed,
               name + " liegt in der Ablage, konnte lokal aber nicht gelöscht werden: " +
                   ErrnoError(errno).message());
    return Outcome::kDone;
  }
  ForgetMark(folder.id, path);
  NoteFolder(folder.id, "ok", kWatching, "Zuletzt abgelegt und aus dem Ordner entfernt: " + name);
  d_.Announce("Ablage", name + " wurde abgelegt");
  return Outcome::kDone;
}

void FolderService::NoteFolder(const std::string& id, const std::string& state,
                               const std::string& label, const std::string& detail) {
  {
    // Repeated notes (a paused hub at every scan) leave the state as it is.
    std::shared_lock lock(d_.mu);
    bool same = true;
    for (const auto& f : FoldersSavedOf(d_.file).folders)
      if (f.id == id) same = same && f.state == state && f.label == label && f.detail == detail;
    if (same) return;
  }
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
