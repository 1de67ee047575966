// The companion tool's command line: global flags, the commands and their help.
#pragma once

namespace kolm::tool {

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace kolm::tool
