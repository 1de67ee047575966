/*
 * Reads, writes and lists files below one folder held open as a descriptor. Relative first turns
 * the caller's path into one relative to that folder by text alone; OpenBeneath then lets the
 * kernel resolve it and refuse whatever leaves the folder. Failures come back through PathError
 * with the path as the caller wrote it.
 */
#include "tool/sandbox/workspace_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"

namespace kolm::sandbox {

namespace {

// Resolution fails with EXDEV when "..", an absolute path or a link leaves dirfd. The limit is
// dirfd itself, not the workspace, so it is tighter when a subfolder is passed.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless a file may be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

Error PathError(int err, const std::string& path) {
  if (err == EXDEV) return Error("der Pfad liegt außerhalb des Arbeitsordners: " + path);
  if (err == ENOENT) return Error("die Datei gibt es nicht: " + path);
  return ErrnoError(err).Wrap(path);
}

}  // namespace

Result<WorkspaceFiles> WorkspaceFiles::Open(const std::string& root, std::string shown_root) {
  int fd = ::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno).Wrap("der Arbeitsordner " + root + " lässt sich nicht öffnen");
  return WorkspaceFiles(fd, std::move(shown_root));
}

WorkspaceFiles::~WorkspaceFiles() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

// Text only: "/workspace/a.txt" gives "a.txt", "/workspace" gives "", and ".." stays in for the
// kernel to judge. Because the slash is part of the prefix, "/workspacex" does not match and is
// refused as absolute.
Result<std::string> WorkspaceFiles::Relative(const std::string& path) const {
  std::string p = path;
  if (p == shown_root_) return std::string();
  if (StartsWith(p, shown_root_ + "/")) p = p.substr(shown_root_.size() + 1);
  // Tested after the prefix is cut, so "/workspace//etc" is refused as well.
  if (!p.empty() && p.front() == '/') return Error("der Pfad liegt außerhalb des Arbeitsordners: " + path);
  // The system call would see the path only up to a zero byte and open a different name.
  if (p.find('\0') != std::string::npos) return Error("der Pfad ist ungültig");
  return p;
}

Result<std::string> WorkspaceFiles::Read(const std::string& path, size_t max_bytes) const {
  auto rel = Relative(path);
  if (!rel.ok()) return rel.error();
  int fd = OpenBeneath(fd_, *rel, O_RDONLY, 0);
  if (fd < 0) return PathError(errno, path);
  std::string data;
  char buf[65536];
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = PathError(errno, path);
      break;
    }
    if (n == 0) break;
    // Compared before appending, so data never grows past max_bytes; a file of exactly that size
    // still succeeds.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      st = Error("die Datei ist größer als " + std::to_string(max_bytes) + " Bytes: " + path);
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!st.ok()) return st.error();
  return data;
}

Status WorkspaceFiles::Write(const std::string& path, const std::string& content) const {
  auto rel = Relative(path);
  if (!rel.ok()) return rel.error();
  if (rel->empty() || rel->back() == '/') return Error("der Pfad nennt keine Datei: " + path);
  // Each missing parent folder is made beneath the one before.
  int dir = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  for (size_t slash; (slash = rel->find('/', start)) != std::string::npos; start = slash + 1) {
    std::string part = rel->substr(start, slash - start);
    if (part.empty() || part == ".") continue;
    // Each part is opened beneath its own parent, so ".." fails here even where it would stay
    // inside: Write refuses "a/../b.txt", which Read can accept when a exists.
    int next = OpenBeneath(dir, part, O_DIRECTORY | O_RDONLY, 0);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else made the folder in between; the open below then uses theirs.
      if (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        ::close(dir);
        return PathError(e, path);
      }
      next = OpenBeneath(dir, part, O_DIRECTORY | O_RDONLY, 0);
    }
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(dir);
    if (next < 0) return PathError(e, path);
    dir = next;
  }
  // For "a/b/c.txt" start now points at "c.txt". O_NOFOLLOW refuses a link as the last part, even
  // one that points inside the workspace.
  int fd = OpenBeneath(dir, rel->substr(start), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  int e = errno;
  ::close(dir);
  if (fd < 0) return PathError(e, path);
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = errno;
      ::close(fd);
      return PathError(e, path);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return PathError(errno, path);
  return Status::Ok();
}

Result<Json> WorkspaceFiles::List(const std::string& path) const {
  auto rel = Relative(path);
  if (!rel.ok()) return rel.error();
  int fd = OpenBeneath(fd_, *rel, O_DIRECTORY | O_RDONLY, 0);
  if (fd < 0) return PathError(errno, path);
  // From here the stream owns fd, and closedir closes it; only the failure path closes it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return PathError(e, path);
  }
  Json entries = Json::array();
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string type = "other";
    long long size = 0;
    // A link is described itself, not its target. An entry that vanished since readdir stays
    // "other" with size 0.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) type = "file";
      else if (S_ISDIR(st.st_mode)) type = "dir";
      else if (S_ISLNK(st.st_mode)) type = "link";
      size = st.st_size;
    }
    entries.push_back({{"name", name}, {"type", type}, {"size", size}});
    // The cut comes before the sort, so a larger folder yields 10000 entries in directory order,
    // not the first by name.
    if (entries.size() >= 10000) break;
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return entries;
}

}  // namespace kolm::sandbox
