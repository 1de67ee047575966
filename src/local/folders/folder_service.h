// Watched folders: every file that lands in an enabled folder and stops changing is filed into
// the folder's hub space and then deleted, like a drop-off tray.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "local/folders/folders_state.h"
#include "local/print/print_service.h"

namespace kolm::local {

class Server;

// Files an open file into a hub space, streamed from the descriptor.
using UploadFileFn = std::function<Status(const std::string& address, const std::string& cookie,
                                          const std::string& space_id, const std::string& filename,
                                          const std::string& content_type, int fd)>;

struct FolderDeps {
  UploadFileFn upload;
  std::chrono::milliseconds interval{2000};  // tests shorten it
  // How far a directory's times must lie before a listing for the directory to count as
  // unchanged while they stay: a change within one tick of a coarse file system clock (two
  // seconds on FAT) may leave them as they were. Tests shorten it.
  std::chrono::milliseconds settle{3000};
  // Uploads to a hub that failed (a 5xx answer, no answer) pause for this long, doubling with
  // every further failure up to the longest pause. Tests shorten them.
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{std::chrono::minutes(5)};
};

// Why a folder may not be watched: the program's settings folder, a folder above or inside it,
// the home folder itself and its hidden folders. Empty when it may.
std::string RefusedFolder(const std::string& path);

// Names never filed: hidden files and files of unfinished downloads, copies and syncs.
bool IgnoredDrop(std::string_view name);
// "size:mtime-in-nanoseconds".
std::string FileSignature(const struct stat& st);

class FolderService {
 public:
  using AddressSource = std::function<std::string()>;
  FolderService(StateOwner& d, FolderDeps deps) : d_(d), deps_(std::move(deps)) {}
  ~FolderService();
  FolderService(const FolderService&) = delete;
  FolderService& operator=(const FolderService&) = delete;

  Result<FolderLink> AddFolder(const std::string& path, const std::string& space_id,
                               const std::string& space_name);
  // Both answer the error of a failed save, after undoing the change in memory.
  Status SetFolderEnabled(const std::string& id, bool enabled);
  Status RemoveFolder(const std::string& id);

  // Starts the watcher once; it scans every interval, the first time one interval from now.
  void WatchFolders(AddressSource address);
  void ScanFolders(const AddressSource& address);
  void ScanFolder(const std::string& address, const FolderLink& folder);
  // What became of a file, and so of the files still due in the same scan.
  enum class Outcome {
    kDone,       // filed and removed, or left for a reason of its own
    kHubPaused,  // the hub failed: uploads to it pause
    kSignedOut,  // no address or no session: nothing can be sent
  };
  // The file is opened, checked and removed through dirfd, the folder's own open directory.
  Outcome UploadDroppedFile(const std::string& address, int dirfd, const std::string& path,
                            const std::string& name, const FolderLink& folder,
                            const std::string& signature);
  void NoteFolder(const std::string& id, const std::string& state, const std::string& label,
                  const std::string& detail);

  // Ends the watcher and waits for it; the application never does, tests do.
  void Stop();

 private:
  // What the last full look at a folder found. While the folder's directory keeps its times,
  // no name came, went or was replaced, so a scan needs neither a listing nor a look at the
  // files that are handled and unchanged.
  // Notices of files written where they lie, which the directory times do not show.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Watch& operator=(Watch&& o) noexcept {
      std::swap(fd_, o.fd_);
      return *this;
    }
    ~Watch();
    // Starts watching path (again); false when the system gives no watch.
    bool Start(const std::string& path);
    // Reads what arrived: the names written to, or false when only a full look can tell.
    bool Drain(std::vector<std::string>* written);
    // False once the folder it watched is gone or unmounted.
    bool alive() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };
  struct Listing {
    struct Entry {
      std::string name, path;
      std::string signature;  // empty: not a candidate at the last look (unreadable or empty)
    };
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtime = 0, ctime = 0, listed_at = 0;  // nanoseconds since the epoch
    int quick_scans = 0;
    Watch watch;
    bool watching = false;
    std::vector<Entry> files;  // in name order; neither ignored names nor directories
    // Per file: its mark was its signature (handled, unchanged) when seen was at marks_seen.
    // A settled folder's scan reads these bytes instead of looking every file up in seen.
    std::vector<char> handled;
    uint64_t marks_seen = kNoMarks;
    static constexpr uint64_t kNoMarks = ~uint64_t{0};
  };
  static bool ListFolder(int dirfd, const std::string& path, Listing* out);
  void ForgetMark(const std::string& folder_id, const std::string& path);
  // Whether the open folder is still the one that was added; takes the identity of an older
  // record or of a folder made anew, and stops watching one that was swapped.
  bool CheckIdentity(const FolderLink& folder, int dirfd, const struct stat& ds);
  void StopWatching(const std::string& id, const std::string& why);
  // The pause of uploads to address, when one runs: the status text to show.
  std::optional<std::string> Paused(const std::string& address);
  // Starts or lengthens the pause; the status text to show.
  std::string PauseHub(const std::string& address, const std::string& what);

  struct HubPause {
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds length{0};
    std::string why;
  };

  StateOwner& d_;
  FolderDeps deps_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread watcher_;
  std::mutex listings_mu_;  // held only to take a listing out or put it back
  std::unordered_map<std::string, Listing> listings_;  // by folder id
  std::mutex pauses_mu_;
  std::unordered_map<std::string, HubPause> pauses_;  // by hub address
};

std::shared_ptr<FolderService> RegisterFolderRoutes(Server& server, FolderDeps deps);

}  // namespace kolm::local
