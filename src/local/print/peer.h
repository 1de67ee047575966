// Who is at the other end of a connection to a printer's loopback port: only the print system
// (its backends run as root or as lp) may hand documents in.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kolm::local {

class PeerCheck {
 public:
  // extra: one more user whose connections count as the print system's (a test whose print
  // system runs as the test's own user); the program passes none.
  explicit PeerCheck(std::optional<uid_t> extra = std::nullopt);
  ~PeerCheck();
  PeerCheck(const PeerCheck&) = delete;
  PeerCheck& operator=(const PeerCheck&) = delete;

  // The owner of the other end of an accepted loopback TCP connection; none when it cannot be
  // told (the connection is then refused).
  std::optional<uid_t> PeerUid(int fd);
  bool Allowed(uid_t uid) const;

 private:
  std::optional<uid_t> AskKernel(const sockaddr_storage& ours, const sockaddr_storage& theirs);
  int diag_fd_ = -1;  // kept open: a lookup must not need a new descriptor when they run short
  uid_t lp_ = 0;
  bool has_lp_ = false;
  std::optional<uid_t> extra_;
};

// The owner in a /proc/net/tcp or tcp6 table of the socket whose local end is `local` and whose
// remote end is `remote` (both IPv4; tcp6 lists them mapped).
std::optional<uid_t> TcpTableOwner(std::string_view table, const sockaddr_storage& local,
                                   const sockaddr_storage& remote);

}  // namespace kolm::local
