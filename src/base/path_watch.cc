#include "base/path_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace kolm {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
// On a folder that holds a watched path (or one on the way to it): everything about that name.
constexpr uint32_t kParentMask =
    kEntryEvents | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// On a watched folder: its own entries and itself, not what is written into its files.
constexpr uint32_t kFolderMask = kEntryEvents | kSelfEvents | IN_ONLYDIR | IN_MASK_ADD;

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder that cannot be watched because it is not there (yet) or cannot be entered: its
// parent is watched for it instead.
bool Absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == ENAMETOOLONG;
}

}  // namespace

PathWatch::PathWatch(std::vector<std::string> paths, bool inotify) : paths_(std::move(paths)) {
  if (inotify) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    degraded_ = true;
  } else {
    Arm();
  }
  stat_only_ = degraded_;
}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void PathWatch::Arm() {
  for (const auto& [wd, interest] : watches_) ::inotify_rm_watch(fd_, wd);
  watches_.clear();
  auto add = [&](const std::string& dir, uint32_t mask) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0 && !Absent(errno)) degraded_ = true;  // out of watches: stat instead
    return wd;
  };
  for (const auto& path : paths_) {
    if (path.empty()) continue;
    int own = add(path, kFolderMask);
    if (own >= 0) watches_[own].entries = true;
    // The nearest folder above that can be watched, for the name on the way down.
    std::string child = path;
    for (;;) {
      std::string dir = DirName(child);
      int wd = add(dir, kParentMask);
      if (wd >= 0) {
        watches_[wd].names.insert(BaseName(child));
        break;
      }
      if (dir == child || dir == "/" || dir == ".") break;
      child = dir;
    }
  }
}

bool PathWatch::Pending() const {
  int queued = 0;
  return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0;
}

void PathWatch::Drain() {
  alignas(inotify_event) char buf[16 * 1024];
  bool changed = false, rearm = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        changed = rearm = true;
        continue;
      }
      auto w = watches_.find(e->wd);
      if (w == watches_.end()) continue;  // a watch already replaced
      const Interest& in = w->second;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        changed = rearm = true;
        continue;
      }
      bool named = e->len > 0;
      if (!named) {
        if (in.entries && (e->mask & IN_ATTRIB)) changed = true;
        continue;
      }
      if (in.names.count(e->name)) {
        changed = true;
        // The path or a folder on its way appeared, went or was replaced: watch anew.
        if (e->mask & (kEntryEvents | IN_ATTRIB)) rearm = true;
      } else if (in.entries && (e->mask & kEntryEvents)) {
        changed = true;
      }
    }
  }
  if (rearm) Arm();
  if (degraded_) stat_only_ = true;
  if (changed) version_.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t PathWatch::StatVersion() const {
  uint64_t v = 0;
  for (const auto& path : paths_) v = MixVersion(v, FileVersion(path));
  return v;
}

uint64_t PathWatch::Version() {
  if (stat_only_.load(std::memory_order_acquire)) return StatVersion();
  if (Pending() || draining_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(mu_);
    draining_.store(true, std::memory_order_seq_cst);
    Drain();
    draining_.store(false, std::memory_order_seq_cst);
    if (stat_only_.load(std::memory_order_acquire)) return StatVersion();
  }
  return version_.load(std::memory_order_acquire);
}

uint64_t PathWatches::Version(std::string_view key,
                              const std::function<std::vector<std::string>()>& paths) {
  Entry* e = last_.load(std::memory_order_acquire);
  if (!e || e->key != key) {
    std::lock_guard<std::mutex> lock(mu_);
    e = nullptr;
    for (const auto& known : all_)
      if (known->key == key) e = known.get();
    if (!e) {
      all_.push_back(std::make_unique<Entry>(std::string(key), paths(), all_.size() < kMaxInotify));
      e = all_.back().get();
    }
    last_.store(e, std::memory_order_release);
  }
  return e->watch.Version();
}

}  // namespace kolm
