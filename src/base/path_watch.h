// A version of a few paths kept by inotify, for inputs that are read on every request and change
// rarely: reading it costs one ioctl instead of a stat per path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kolm {

// Changes whenever one of the paths may have changed as FileVersion sees it: a file written,
// replaced, created or removed; a directory's entries added, removed or renamed; any folder on
// the way appearing or going. The kernel queues an event before the change's own call returns,
// so a change that was complete before Version() is called always shows in what it returns.
// Without inotify (or with its limits reached) it stats every path, as FileVersion does.
class PathWatch {
 public:
  // With inotify false it only stats, as it does when inotify is not to be had.
  explicit PathWatch(std::vector<std::string> paths, bool inotify = true);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  uint64_t Version();

 private:
  struct Interest {
    std::set<std::string> names;  // entries of this folder that are watched paths or on the way
    bool entries = false;         // the folder is a watched path itself
  };
  bool Pending() const;
  void Drain();  // with mu_ held
  void Arm();    // with mu_ held
  uint64_t StatVersion() const;

  const std::vector<std::string> paths_;
  int fd_ = -1;
  std::mutex mu_;  // the watches and the reading of events
  std::map<int, Interest> watches_;
  bool degraded_ = false;
  // Set while events are being read, so that a reader that finds the queue empty meanwhile
  // waits for their count instead of returning the old one.
  std::atomic<bool> draining_{false};
  std::atomic<bool> stat_only_{false};
  std::atomic<uint64_t> version_{1};
};

// One PathWatch per key (what the paths are made from, e.g. the folders the environment
// names, which tests change); found again without a lock while the key is the last one asked
// for, and made from paths() the first time a key is seen.
class PathWatches {
 public:
  PathWatches() = default;
  PathWatches(const PathWatches&) = delete;
  PathWatches& operator=(const PathWatches&) = delete;
  uint64_t Version(std::string_view key, const std::function<std::vector<std::string>()>& paths);

 private:
  // Each watch keeps an inotify instance, of which a user has few: keys past these (tests that
  // move HOME again and again) are stat-ed instead.
  static constexpr size_t kMaxInotify = 4;
  struct Entry {
    Entry(std::string k, std::vector<std::string> p, bool inotify)
        : key(std::move(k)), watch(std::move(p), inotify) {}
    std::string key;
    PathWatch watch;
  };
  std::atomic<Entry*> last_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> all_;  // kept for the program's life; one per set seen
};

}  // namespace kolm
