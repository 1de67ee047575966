#include "tests/support/child_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace kolm::testing {
namespace {

std::string Slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// State letter and start time from /proc/PID/stat; empty state when it is gone.
std::pair<char, unsigned long long> StateAndStart(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return {0, 0};
  std::istringstream rest(stat.substr(paren + 2));
  char state = 0;
  rest >> state;
  std::string skip;
  for (int field = 4; field < 22; ++field) rest >> skip;  // ppid .. priority fields
  unsigned long long start = 0;
  rest >> start;
  return {state, start};
}

// The socket descriptors' targets ("socket:[N]") of the process.
std::set<std::string> Sockets(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n > 7 && std::string_view(target, 7) == "socket:")
      out.emplace(target, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

std::string Exe(pid_t pid) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Descriptors are looked at in a process's first reads only: they are what it inherited.
constexpr long kFdLooks = 200;

}  // namespace

std::vector<pid_t> ChildWatch::Descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::string tasks = "/proc/" + std::to_string(p) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::istringstream kids(Slurp(tasks + "/" + e->d_name + "/children"));
      for (pid_t k; kids >> k;) {
        out.push_back(k);
        todo.push_back(k);
      }
    }
    ::closedir(d);
  }
  return out;
}

ChildWatch::ChildWatch(pid_t root, std::vector<std::string> secrets)
    : root_(root), secrets_(std::move(secrets)), thread_([this] { Loop(); }) {}

ChildWatch::~ChildWatch() {
  Stop();
}

void ChildWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ChildWatch::Loop() {
  const std::string root_exe = Exe(root_);
  while (!stop_) {
    std::set<std::string> root_sockets;
    bool root_read = false;
    for (pid_t pid : Descendants(root_)) {
      std::string raw = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
      long reads = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = seen_.find(pid); it != seen_.end()) reads = it->second.reads;
      }
      // Until its exec a child holds a copy of all of the app's descriptors; what counts is
      // what it holds after. The program is read first, so the descriptors read next are those
      // of the new program.
      if (reads < kFdLooks && Exe(pid) != root_exe) {
        std::set<std::string> mine = Sockets(pid);
        if (!mine.empty() && !root_read) {
          root_sockets = Sockets(root_);
          root_read = true;
        }
        for (const auto& sock : mine) {
          // Still held by both after a second look: not a number reused meanwhile.
          if (!root_sockets.count(sock) || !Sockets(root_).count(sock)) continue;
          std::string entry = std::to_string(pid) + " " + sock;
          std::lock_guard<std::mutex> lock(mu_);
          if (std::find(shared_.begin(), shared_.end(), entry) == shared_.end())
            shared_.push_back(entry);
        }
      }
      std::string line;
      for (char c : raw) line += c == '\0' ? ' ' : c;
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, fresh] = seen_.try_emplace(pid);
      if (fresh) {
        it->second.pid = pid;
        it->second.start = StateAndStart(pid).second;
      }
      ++it->second.reads;
      if (it->second.cmdlines.size() < 16) it->second.cmdlines.insert(line);
      bool leaked = false;
      std::string masked = line;
      for (const auto& s : secrets_) {
        if (s.empty() || raw.find(s) == std::string::npos) continue;
        leaked = true;
        for (size_t at = masked.find(s); at != std::string::npos; at = masked.find(s, at + 8))
          masked.replace(at, s.size(), "<secret>");
      }
      if (leaked && std::find(leaks_.begin(), leaks_.end(), masked) == leaks_.end())
        leaks_.push_back(masked);
    }
    ++rounds_;
    // Leaves the core to the watched processes on a small machine, without a pause.
    std::this_thread::yield();
  }
}

std::vector<ChildWatch::Seen> ChildWatch::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Seen> out;
  for (const auto& [pid, s] : seen_) out.push_back(s);
  return out;
}

std::vector<std::string> ChildWatch::leaks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leaks_;
}

std::vector<std::string> ChildWatch::shared_sockets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shared_;
}

std::vector<pid_t> ChildWatch::Alive() const {
  std::vector<pid_t> alive;
  for (const Seen& s : seen()) {
    auto [state, start] = StateAndStart(s.pid);
    if (state != 0 && state != 'Z' && state != 'X' && start == s.start) alive.push_back(s.pid);
  }
  return alive;
}

}  // namespace kolm::testing
