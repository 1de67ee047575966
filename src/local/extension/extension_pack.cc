#include "local/extension/extension_pack.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/spawn.h"
#include "base/text.h"
#include "local/extension/extension_key.h"

extern char** environ;

namespace kolm::local {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string PackFailure(std::string text) {
  text = Trim(text);
  if (text.size() > 240) text.resize(240);
  return "die Extension konnte nicht gepackt werden: " + text;
}

Status PackExtension(const std::string& packer, const std::string& dir, const std::string& key) {
  // Other tools write the key as PKCS #1, which the packer refuses: it gets the same key as
  // PKCS #8 through a pipe, and the file stays as it is, with no copy of the key on disk.
  auto read = ReadWholeFile(key);
  if (!read.ok()) return Error(PackFailure(read.error().message()));
  auto parsed = PrivateKeyFromPEM(read->missing ? std::string() : read->contents);
  if (!parsed.ok()) return Error(PackFailure(parsed.error().message()));
  auto pem = Pkcs8PEM(parsed->get());
  if (!pem.ok()) return Error(PackFailure(pem.error().message()));
  auto key_pipe = PipeHolding(*pem);
  if (!key_pipe.ok()) return Error(PackFailure(key_pipe.error().message()));
  Fd key_fd{*key_pipe};

  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::vector<std::string> args = {packer, "--pack-extension=" + d,
                                   "--pack-extension-key=/dev/fd/" + std::to_string(kChildFd3)};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(PackFailure(ErrnoError(errno).message()));
  Fd rd{p[0]}, wr{p[1]};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  ChildLaunch launch{.program = packer, .argv = args, .env = std::move(env)};
  launch.stdout_fd = launch.stderr_fd = wr.fd;
  launch.fd3 = key_fd.fd;
  auto started = SpawnChild(launch);
  ::close(wr.fd);
  wr.fd = -1;
  if (!started.ok()) return Error(PackFailure(started.error().message()));
  pid_t pid = *started;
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
