// A fresh HOME and XDG_CONFIG_HOME for one test, removed afterwards; the state folder is the
// default one inside HOME.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kolm::testing {

// Permission bits of a file or folder, -1 when it does not exist.
inline int FileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolm-test-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    unsetenv("XDG_STATE_HOME");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  std::string config_dir() const { return root_ + "/config/Kolm"; }
  std::string state_dir() const { return root_ + "/.local/state/Kolm"; }

 private:
  std::string root_;
};

}  // namespace kolm::testing
