#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/random.h"

namespace kolm {
namespace {

Error OpError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoError(err).message());
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Sets fd_ to -1 even when close fails, since Linux has released the number by then and a second
  // close could hit a descriptor opened meanwhile.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// $VAR/Kolm when VAR holds an absolute path, else HOME/fallback/Kolm.
Result<std::string> XdgAppDir(const char* var, const char* fallback) {
  const char* xdg = std::getenv(var);
  if (xdg && xdg[0] == '/') return JoinPath(xdg, "Kolm");
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Error("der Benutzerordner ist nicht bekannt");
  return JoinPath(JoinPath(h, fallback), "Kolm");
}

}  // namespace

Result<std::string> AppConfigDir() { return XdgAppDir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> AppStateDir() { return XdgAppDir("XDG_STATE_HOME", ".local/state"); }

Status CheckOwnSettings(const std::string& path, bool folder) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::Ok();
  const char* what = folder ? "Der Einstellungsordner " : "Die Einstellungsdatei ";
  std::string fix = folder ? "chmod 700 " : "chmod 600 ";
  if (st.st_uid != ::geteuid())
    return Error(what + path + " gehört nicht diesem Benutzer (UID " + std::to_string(st.st_uid) +
                 "); die Einstellungen werden weder gelesen noch geändert. Bitte " +
                 (folder ? "den Ordner" : "die Datei") +
                 " prüfen und entfernen oder dem eigenen Benutzer übergeben.");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(what + path + " ist für andere Benutzer beschreibbar (Rechte " + mode +
                 "); die Einstellungen werden weder gelesen noch geändert. Bitte die Rechte "
                 "prüfen, etwa mit " + fix + path + ".");
  }
  return Status::Ok();
}

// Recurses upwards until a folder exists, then creates on the way back. With only /a present,
// /a/b/c calls itself for /a/b and /a, then makes /a/b and /a/b/c. Folders already there keep
// their mode.
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Status::Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return OpError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path) {
    if (Status s = MakeDirs(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OpError("mkdir", path, errno);
  return Status::Ok();
}

Result<FileRead> ReadWholeFile(const std::string& path) {
  FileRead out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return OpError("open", path, errno);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("read", path, errno);
    }
    if (n == 0) break;
    out.contents.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status ReplaceFile(const std::string& path, std::string_view bytes, std::string_view temp_prefix) {
  std::string dir = DirName(path);
  std::string tmp;
  Fd fd(-1);
  // A cleaner of another process may remove the new file between its creation and the lock;
  // a file that lost its name is given up for a new one.
  for (int attempt = 0;; ++attempt) {
    // The file lies in the target's folder because rename cannot cross file systems. O_EXCL
    // refuses a name already in use, so the temporary file of another writer is not opened by
    // chance.
    tmp = JoinPath(dir, std::string(temp_prefix) + RandomDecimal());
    Fd created(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (created.get() < 0) return OpError("open", tmp, errno);
    struct stat st;
    // st_nlink is 0 once the name was removed. Attempts 0 to 2 then start over; attempt 3 goes on
    // regardless. A flock that fails does not stop the write either.
    if (::flock(created.get(), LOCK_EX) == 0 && ::fstat(created.get(), &st) == 0 &&
        st.st_nlink == 0 && attempt < 3)
      continue;
    fd = std::move(created);
    break;
  }
  // The lock belongs to the open file, so a second descriptor keeps it through close and rename.
  Fd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto fail = [&](const char* op, int err) {
    fd.Close();
    ::unlink(tmp.c_str());
    return Status(OpError(op, tmp, err));
  };
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than asked: if it takes 4 of 10, off becomes 4 and the next round
    // offers the other 6.
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name with
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OpError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + path + ": " + ErrnoError(err).message());
  }
  // The rename is durable only once the folder entry is on disk.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return Status::Ok();
}

int RemoveStaleTempFiles(const std::string& dir, std::string_view temp_prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= temp_prefix.size() || name.substr(0, temp_prefix.size()) != temp_prefix)
      continue;
    std::string_view digits = name.substr(temp_prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    std::string path = JoinPath(dir, name);
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held, now;
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A live writer holds its file locked until the rename.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be the file that was locked: a writer may have renamed it meanwhile.
    if (::lstat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

uint64_t MixVersion(uint64_t seed, uint64_t value) {
  // splitmix64's finaliser over the pair.
  uint64_t z = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t FileVersion(const std::string& path) {
  struct stat st;
  // Seed 0 marks a path on which stat fails, seed 1 one on which it succeeds. While a file stays
  // missing errno is the same, so its version does not change.
  if (::stat(path.c_str(), &st) != 0) return MixVersion(0, static_cast<uint64_t>(errno));
  uint64_t v = MixVersion(1, st.st_dev);
  for (uint64_t part :
       {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
        static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)})
    v = MixVersion(v, part);
  return v;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// /a/b gives /a, /a gives / and a bare name gives a single dot. The root and the dot map to
// themselves, which ends the recursion in MakeDirs.
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace kolm
