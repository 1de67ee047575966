// kolm, the companion tool: connectors, tunnels and the sandbox for the hub.
#include <cstdio>

#include <unistd.h>

#include "tool/cli/cli.h"

int main(int argc, char** argv) {
  int code = kolm::tool::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still sit in a network wait; they end with the process.
  _exit(code);
}
