// Every child of the program starts here: standard input from the null device, standard output
// and error where the caller says, at most one more descriptor as 3, nothing else of the
// program's (whatever a library opened without close-on-exec included), default signal
// handling with an empty mask, and the terminate signal when the thread that started it ends,
// so that the program's end, a kill -9 included, ends the child too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolm {

// The descriptor number a child gets ChildLaunch::fd3 as.
inline constexpr int kChildFd3 = 3;

struct ChildLaunch {
  // A path with a slash is taken as it is; a bare name is looked up in PATH.
  std::string program;
  // The child's whole argument list, its name included.
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // -1: the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // -1: no descriptor 3.
  int fd3 = -1;
};

// Starts the child; a missing or unusable program is the error (errno of the exec).
// The death signal belongs to the calling thread: a child that outlives its starter's thread
// must be started from a thread that lives as long as the program.
Result<pid_t> SpawnChild(const ChildLaunch& launch);

// The read end of a close-on-exec pipe that holds all of bytes, its write end already closed:
// a child given it reads the bytes to their end. Secrets reach children this way.
Result<int> PipeHolding(std::string_view bytes);

}  // namespace kolm
