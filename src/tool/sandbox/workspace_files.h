// File access inside the workspace only: every path is resolved beneath the workspace folder by
// the kernel, so neither ".." nor a symbolic link written by a sandboxed command leads out.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolm::sandbox {

class WorkspaceFiles {
 public:
  // root: the workspace on the host; shown_root: its name inside the sandbox ("/workspace"),
  // accepted as the prefix of absolute paths.
  static Result<WorkspaceFiles> Open(const std::string& root, std::string shown_root);
  WorkspaceFiles(WorkspaceFiles&& o) noexcept : fd_(o.fd_), shown_root_(std::move(o.shown_root_)) { o.fd_ = -1; }
  WorkspaceFiles(const WorkspaceFiles&) = delete;
  WorkspaceFiles& operator=(const WorkspaceFiles&) = delete;
  ~WorkspaceFiles();

  // At most max_bytes; longer files fail.
  Result<std::string> Read(const std::string& path, size_t max_bytes) const;
  // Creates missing parent folders.
  Status Write(const std::string& path, const std::string& content) const;
  // Entries of a folder: name, type ("file", "dir", "link", "other") and size, sorted by name.
  Result<Json> List(const std::string& path) const;

 private:
  WorkspaceFiles(int fd, std::string shown_root) : fd_(fd), shown_root_(std::move(shown_root)) {}
  Result<std::string> Relative(const std::string& path) const;
  int fd_ = -1;
  std::string shown_root_;
};

}  // namespace kolm::sandbox
