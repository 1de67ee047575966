/*
 * Passes a running agent's settings URL to other programs through one small file in the user's
 * runtime folder. Publishing replaces the file, and withdrawing deletes it only while it holds the
 * caller's own URL. A reader checks the form of the contents and then connects to the port,
 * because the file alone does not prove that an agent runs.
 */
#include "platform/linux/settings_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "base/files.h"
#include "base/text.h"

namespace kolm::platform {
namespace {

// Shared by the cleanup and the replacement in PublishSettingsAddress, so leftovers of an
// interrupted write are recognised by name.
constexpr char kAddressTempPrefix[] = ".settings-url.tmp-";

Error NoAgent(const std::string& why) { return Error("es läuft kein Agent: " + why); }

// True when something accepts connections on the loopback port (a refusal is immediate there).
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be tested, and the port counts as not listening.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace

Result<std::string> SettingsAddressPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty value fails here too, as its first character is the terminating null.
  if (!dir || dir[0] != '/') return Error("XDG_RUNTIME_DIR ist nicht gesetzt");
  return JoinPath(JoinPath(dir, "kolm-desktop"), "settings-url");
}

Status PublishSettingsAddress(const std::string& url) {
  auto path = SettingsAddressPath();
  if (!path.ok()) return path.error();
  std::string dir = DirName(*path);
  if (Status s = MakeDirs(dir, 0700); !s.ok()) return s;
  // Sets the mode even where the folder already existed or the umask narrowed it.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError(errno).Wrap("chmod " + dir);
  RemoveStaleTempFiles(dir, kAddressTempPrefix);
  return ReplaceFile(*path, url + "\n", kAddressTempPrefix);
}

void WithdrawSettingsAddress(const std::string& url) {
  auto path = SettingsAddressPath();
  if (!path.ok()) return;
  auto read = ReadWholeFile(*path);
  // Trim drops the newline that publishing appends; without it the comparison would not match.
  if (read.ok() && !read->missing && Trim(read->contents) == url) ::unlink(path->c_str());
}

Result<std::string> RunningSettingsAddress() {
  auto path = SettingsAddressPath();
  if (!path.ok()) return NoAgent(path.error().message());
  auto read = ReadWholeFile(*path);
  if (!read.ok()) return NoAgent(read.error().message());
  if (read->missing) return NoAgent(*path + " fehlt");
  std::string url = Trim(read->contents);
  static const std::regex kForm(R"(^http://127\.0\.0\.1:([0-9]{1,5})/.*$)");
  std::smatch m;
  if (!std::regex_match(url, m, kForm)) return NoAgent(*path + " enthält keine Adresse");
  int port = std::stoi(m[1]);
  // A killed agent leaves its file behind; nothing listens on its port any more.
  if (!Listening(port))
    return NoAgent("unter 127.0.0.1:" + std::to_string(port) + " antwortet niemand (" + *path +
                   " ist veraltet)");
  return url;
}

}  // namespace kolm::platform
