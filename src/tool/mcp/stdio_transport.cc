#include "tool/mcp/stdio_transport.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace kolm::mcp {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing to tell
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int RunStdio(McpServer& server, tool::StopToken& stop, int in_fd, int out_fd) {
  server.SetMcpErrors(true);
  auto out_mu = std::make_shared<std::mutex>();
  SendFn send = [out_mu, out_fd](const std::string& body, const std::string&) {
    std::lock_guard<std::mutex> lk(*out_mu);
    WriteAll(out_fd, body + "\n");
  };
  const size_t limit = 4 << 20;
  std::string line;
  bool oversized = false;
  IdScanner oversized_id;  // reads the id of a line too long to keep
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (stop.requested()) break;
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!oversized && line.size() + part.size() > limit) {
        oversized = true;
        oversized_id = IdScanner();
        oversized_id.Feed(line);
        line.clear();
      }
      if (oversized)
        oversized_id.Feed(part);
      else
        line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (oversized) {
        Json id = oversized_id.id();
        send(server.ErrorAnswer(id, kInvalidRequest, "die Nachricht ist zu groß"), IdText(id));
      } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
        server.Handle(line, send);
      }
      line.clear();
      oversized = false;
    }
  }
  // The end of input is the client's way to stop the server, as a signal is: running calls
  // are cancelled, not waited for.
  EndServing(server);
  return 0;
}

}  // namespace kolm::mcp
