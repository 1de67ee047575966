// Watched folders: every file that lands in an enabled folder and stops changing is filed into
// the folder's hub space and then deleted, like a drop-off tray.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "local/print/print_service.h"
#include "local/state/director.h"

namespace kolm::local {

class Server;

struct FolderDeps {
  UploadFn upload;
  std::chrono::milliseconds interval{2000};  // tests shorten it
};

// Names never filed: hidden files and files of unfinished downloads, copies and syncs.
bool IgnoredDrop(std::string_view name);
// "size:mtime-in-nanoseconds".
std::string FileSignature(const struct stat& st);

class FolderService {
 public:
  using AddressSource = std::function<std::string()>;
  FolderService(Director& d, FolderDeps deps) : d_(d), deps_(std::move(deps)) {}
  ~FolderService();
  FolderService(const FolderService&) = delete;
  FolderService& operator=(const FolderService&) = delete;

  Result<FolderLink> AddFolder(const std::string& path, const std::string& space_id,
                               const std::string& space_name);
  void SetFolderEnabled(const std::string& id, bool enabled);
  void RemoveFolder(const std::string& id);

  // Starts the watcher once; it scans every interval, the first time one interval from now.
  void WatchFolders(AddressSource address);
  void ScanFolders(const AddressSource& address);
  void ScanFolder(const std::string& address, const FolderLink& folder);
  void UploadDroppedFile(const std::string& address, const std::string& path,
                         const std::string& name, const FolderLink& folder,
                         const std::string& signature);
  void NoteFolder(const std::string& id, const std::string& state, const std::string& label,
                  const std::string& detail);

  // Ends the watcher and waits for it; the application never does, tests do.
  void Stop();

 private:
  void ForgetMark(const std::string& folder_id, const std::string& path);

  Director& d_;
  FolderDeps deps_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread watcher_;
};

std::shared_ptr<FolderService> RegisterFolderRoutes(Server& server, FolderDeps deps);

}  // namespace kolm::local
