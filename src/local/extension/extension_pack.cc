#include "local/extension/extension_pack.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace kolm::local {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

}  // namespace

std::string PackFailure(std::string text) {
  text = Trim(text);
  if (text.size() > 240) text.resize(240);
  return "die Extension konnte nicht gepackt werden: " + text;
}

Status PackExtension(const std::string& packer, const std::string& dir, const std::string& key) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::vector<std::string> args = {packer, "--pack-extension=" + d, "--pack-extension-key=" + key};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(PackFailure(ErrnoError(errno).message()));
  Fd rd{p[0]}, wr{p[1]};
  Actions act;
  posix_spawn_file_actions_addopen(&act.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&act.a, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&act.a, wr.fd, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, packer.c_str(), &act.a, nullptr, argv.data(), environ);
  ::close(wr.fd);
  wr.fd = -1;
  if (rc != 0) return Error(PackFailure(ErrnoError(rc).message()));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n > 0) {
      // Only the first 240 bytes are ever shown.
      if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  std::string why = Trim(out);
  if (why.empty())
    why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status));
  return Error(PackFailure(why));
}

}  // namespace kolm::local
