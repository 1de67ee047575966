#include "tool/cli/args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kolm::tool {

namespace {

constexpr std::string_view kSecretFlags[] = {"--password", "--api-key", "--supabase-key"};

}  // namespace

Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                             const std::vector<FlagDef>& defs) {
  ParsedArgs p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      p.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const FlagDef* params = nullptr;
    for (const auto& s : defs)
      if (s.name == name) params = &s;
    if (!params) return Error("unbekannte Option --" + name);
    if (!params->takes_value) {
      if (inline_value) return Error("die Option --" + name + " nimmt keinen Wert");
      p.switches.insert(name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error("--" + name + " braucht einen Wert");
      value = args[++i];
    }
    p.values[name] = value;
  }
  return p;
}

Result<std::map<std::string, std::string>> ReadSecretFlags(const std::string& fd_text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
  // The number must fill the whole text, so "5x" fails, and 0 to 2 are the standard streams.
  if (ec != std::errc() || end != fd_text.data() + fd_text.size() || fd < 3)
    return Error("der Wert von --secrets-fd ist keine Descriptor-Nummer über 2");
  const std::string where = "die Geheimnisse aus Descriptor " + fd_text;
  // Also fails if the descriptor is not open. Close-on-exec keeps programs started later from
  // inheriting it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return ErrnoError(errno).Wrap(where + " sind nicht lesbar");
  // A few keys and passwords; a larger input is no such hand-over.
  constexpr size_t kLimit = 1 << 20;
  std::string bytes;
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside because close() below may change errno.
    if (n < 0) err = errno;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kLimit) break;
  }
  ::close(fd);
  if (err) return ErrnoError(err).Wrap(where + " sind nicht lesbar");
  if (bytes.size() > kLimit) return Error(where + " sind zu groß");
  std::map<std::string, std::string> out;
  std::vector<std::string> parts;
  size_t start = 0;
  // A value without its closing NUL counts as cut off: "password", NUL, "pw" is refused, while an
  // empty value with its NUL is kept.
  while (start < bytes.size()) {
    size_t nul = bytes.find('\0', start);
    if (nul == std::string::npos) return Error(where + " sind unvollständig");
    parts.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  if (parts.size() % 2) return Error(where + " sind unvollständig");
  for (size_t i = 0; i < parts.size(); i += 2) {
    bool known = false;
    for (auto flag : kSecretFlags) known |= flag.substr(2) == parts[i];
    if (!known) return Error("unbekannte Option --" + parts[i]);
    out[parts[i]] = parts[i + 1];
  }
  return out;
}

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    for (auto flag : kSecretFlags) {
      if (a == flag && i + 1 < argc) {
        std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      } else if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=') {
        // For --supabase-key=sb the flag has 14 characters, so the two bytes from offset 15 are
        // cleared and the name stays readable.
        std::memset(argv[i] + flag.size() + 1, 0, a.size() - flag.size() - 1);
      }
    }
  }
}

}  // namespace kolm::tool
