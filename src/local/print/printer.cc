#include "local/print/printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kolm::local {

Result<std::shared_ptr<PrintListener>> PrintListener::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno);
  int one = 1;
  // A port of the previous run may still have connections in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  // After binding port 0 the chosen number is known only to the socket, so it is read back here.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  return std::shared_ptr<PrintListener>(new PrintListener(fd, ntohs(addr.sin_port)));
}

PrintListener::~PrintListener() {
  ::close(fd_);
}

int PrintListener::Accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (closed_ || errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return -1;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void PrintListener::Close() {
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

SavedPrinter SavedForm(const Printer& p) {
  return SavedPrinter{p.id, p.name, p.space_id, p.space_name, p.queue, p.port};
}

OrderedJson PrinterJson(const Printer& p) {
  return {
      {"id", p.id},        {"name", p.name}, {"spaceId", p.space_id}, {"spaceName", p.space_name},
      {"queue", p.queue},  {"port", p.port}, {"state", p.state},      {"label", p.label},
      {"detail", p.detail}};
}

}  // namespace kolm::local
