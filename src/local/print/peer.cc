/*
 * Finds which user owns the far end of a loopback connection and decides whether that user may
 * print. PeerUid reads both addresses of the accepted socket, asks the kernel over netlink through
 * AskKernel, and falls back to the tables in /proc when that gives no answer. Both ways look up
 * the peer's own socket, so the peer's address is the local end of the lookup and ours the remote
 * end. Allowed then judges the uid.
 */
#include "local/print/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"

namespace kolm::local {
namespace {

// "0100007F:1F90" as the kernel prints an IPv4 end: the address's bytes as one hex number in
// the machine's order, the port in host order; tcp6 prefixes the mapping.
std::string TableAddress(const sockaddr_storage& a, bool six) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(a);
  char buf[64];
  // The prefix is the first 96 bits of ::ffff:a.b.c.d, printed as three 32-bit words. On a
  // little-endian machine the bytes 00 00 FF FF read as FFFF0000.
  std::snprintf(buf, sizeof buf, "%s%08X:%04X", six ? "0000000000000000FFFF0000" : "",
                static_cast<unsigned>(in.sin_addr.s_addr), ntohs(in.sin_port));
  return buf;
}

// Runs of blanks count as one separator, so padded columns keep their index. The results are views
// into the line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uid_t> TcpTableOwner(std::string_view table, const sockaddr_storage& local,
                                   const sockaddr_storage& remote) {
  // An IPv4 table writes an address as 8 digits, so 16 zeros in a row occur just in the IPv6 one.
  bool six = table.find("0000000000000000") != std::string_view::npos;
  std::string want_local = TableAddress(local, six), want_remote = TableAddress(remote, six);
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    auto f = Fields(table.substr(pos, end - pos));
    pos = end + 1;
    // Field 1 is the local address, 2 the remote one and 7 the uid. The heading line fails the
    // address comparison and is passed over like any other row.
    if (f.size() < 8 || f[1] != want_local || f[2] != want_remote) continue;
    uid_t uid = 0;
    for (char c : f[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

PeerCheck::PeerCheck(std::optional<uid_t> extra) : extra_(extra) {
  // On failure the descriptor stays negative and AskKernel gives no answer, which sends PeerUid to
  // /proc.
  diag_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  std::vector<char> buf(4096);
  passwd pw{}, *found = nullptr;
  if (::getpwnam_r("lp", &pw, buf.data(), buf.size(), &found) == 0 && found) {
    lp_ = found->pw_uid;
    // A separate flag, because the default 0 in lp_ is itself a real uid.
    has_lp_ = true;
  }
}

PeerCheck::~PeerCheck() {
  if (diag_fd_ >= 0) ::close(diag_fd_);
}

bool PeerCheck::Allowed(uid_t uid) const {
  return uid == 0 || (has_lp_ && uid == lp_) || (extra_ && uid == *extra_);
}

std::optional<uid_t> PeerCheck::AskKernel(const sockaddr_storage& ours,
                                          const sockaddr_storage& theirs) {
  if (diag_fd_ < 0) return std::nullopt;
  const auto& us = reinterpret_cast<const sockaddr_in&>(ours);
  const auto& them = reinterpret_cast<const sockaddr_in&>(theirs);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket described below instead of listing all
  // that match.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own end is the source, ours the destination.
  msg.req.id.idiag_sport = them.sin_port;
  // Ports and addresses are copied unconverted: sockaddr_in and the request both use network byte
  // order.
  msg.req.id.idiag_dport = us.sin_port;
  msg.req.id.idiag_src[0] = them.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = us.sin_addr.s_addr;
  // The cookie would pin one particular socket; this value tells the kernel not to compare it.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg))
    return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = ::recv(diag_fd_, answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  // A failed lookup comes back as an NLMSG_ERROR message, which the type check turns into no
  // answer. The length check must pass before the payload is read as inet_diag_msg.
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  return d->idiag_uid;
}

std::optional<uid_t> PeerCheck::PeerUid(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t a = sizeof ours, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 ||
      ours.ss_family != AF_INET || theirs.ss_family != AF_INET)
    return std::nullopt;
  if (auto uid = AskKernel(ours, theirs)) return uid;
  // Without the kernel's socket table (a sandbox may refuse it), the same facts from /proc.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = ReadWholeFile(table);
    if (!text.ok() || text->missing) continue;
    // theirs goes first to match the peer's row. The other order would find our own socket and
    // report our own uid.
    if (auto uid = TcpTableOwner(text->contents, theirs, ours)) return uid;
  }
  return std::nullopt;
}

}  // namespace kolm::local
