/*
 * Turns a fixed deadline into the time left, reckoned anew for each poll, so interrupted waits
 * don't add up beyond it.
 */
#include "db/deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kolm::db {

int RemainingMs(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

int RemainingSeconds(Deadline d) {
  // 1000 ms give 1 and 1001 ms give 2; a deadline already passed still gives 1.
  return std::max(1, (RemainingMs(d) + 999) / 1000);
}

Status WaitFd(int fd, short events, Deadline d) {
  if (fd < 0) return Error("keine Verbindung zum Server");
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(d));
    if (n > 0) return Status::Ok();
    if (n == 0) return Error(kTimedOut, ErrorCode::kTimedOut);
    if (errno != EINTR) return ErrnoError(errno);
  }
}

}  // namespace kolm::db
