// Deadlines for driver calls: every network wait of a driver ends at the caller's deadline.
#pragma once

#include <chrono>

#include "base/error.h"

namespace kolm::db {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::milliseconds d) {
  return Clock::now() + d;
}
inline Deadline Earlier(Deadline a, Deadline b) {
  return a < b ? a : b;
}
// Milliseconds left, never negative, at most a day (so it fits an int).
int RemainingMs(Deadline d);
// Whole seconds left, rounded up, at least 1: for drivers that count in seconds.
int RemainingSeconds(Deadline d);

// Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline passes.
Status WaitFd(int fd, short events, Deadline d);

// The text every driver gives when its deadline passed.
inline constexpr char kTimedOut[] = "Zeitüberschreitung";

}  // namespace kolm::db
