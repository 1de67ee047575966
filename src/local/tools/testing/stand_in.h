// Stand-ins for the companion tool in tests: small scripts and counts of
// this process's children and descriptors.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/state/state_owner.h"
#include "local/tools/supervision.h"

namespace kolm::testing {

// Writes an executable /bin/sh script as a new file, so a shell still reading the old one is
// not disturbed.
inline std::string WriteScript(const std::string& path, const std::string& body, int mode = 0755) {
  std::string tmp = path + ".new";
  std::ofstream(tmp) << "#!/bin/sh\n" << body;
  ::chmod(tmp.c_str(), mode);
  ::rename(tmp.c_str(), path.c_str());
  return path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChildCount {
  int alive = 0, zombies = 0;
};

// Processes whose parent is this process, from /proc.
inline ChildCount Children() {
  ChildCount c;
  DIR* proc = ::opendir("/proc");
  if (!proc) return c;
  std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    if (state == "Z")
      ++c.zombies;
    else
      ++c.alive;
  }
  ::closedir(proc);
  return c;
}

inline int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

// What a stand-in writes: its arguments (one a line, the program first) and its environment.
inline std::string RecordingPrelude(const std::string& dir) {
  return "printf '%s\\n' \"$0\" \"$@\" > '" + dir + "/args.tmp' && mv '" + dir + "/args.tmp' '" +
         dir + "/args'\nenv > '" + dir + "/env'\n";
}

// A temporary home, a state owner and a folder for stand-in tools; KOLM_CLI_BIN names the
// folder's "kolm". Every child is stopped before the state owner goes.
class ToolsHome {
 public:
  ToolsHome() {
    tools_dir = home.root() + "/tools";
    ::mkdir(tools_dir.c_str(), 0700);
    tool = tools_dir + "/kolm";
    ::setenv("KOLM_CLI_BIN", tool.c_str(), 1);
    dir = std::make_unique<local::StateOwner>(nullptr,
                                            std::make_shared<local::MemoryCredentialStore>());
  }
  ~ToolsHome() {
    local::StopAllChildren(*dir);
    ::unsetenv("KOLM_CLI_BIN");
  }
  // The stand-in: records its call, then runs body.
  void Tool(const std::string& body) { WriteScript(tool, RecordingPrelude(tools_dir) + body); }
  std::string Args() { return ReadFile(tools_dir + "/args"); }
  std::string Env() { return ReadFile(tools_dir + "/env"); }

  TempHome home;
  std::string tools_dir, tool;
  std::unique_ptr<local::StateOwner> dir;
};

}  // namespace kolm::testing
