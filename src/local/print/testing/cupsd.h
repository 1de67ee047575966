// A private print system for one test process: its own cupsd with its own folders, reached
// through CUPS_SERVER, so tests never touch the machine's queues or each other's.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "local/print/print_command.h"

extern char** environ;

namespace kolm::local::testing {

// The constructor starts cupsd and waits for it; if that fails it just returns, so a test has to
// check running() first. CUPS_SERVER belongs to the whole process, which leaves room for one
// instance at a time.
class PrivateCupsd {
 public:
  // Points CUPS_SERVER at a socket nobody serves, so commands fail at once.
  static void Unreachable() { setenv("CUPS_SERVER", "/nonexistent/kolm-cups.sock", 1); }

  PrivateCupsd() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolm-cupsd-XXXXXX").string();
    // On failure root_ stays empty, and the destructor then removes nothing.
    if (!mkdtemp(pattern.data())) return;
    root_ = pattern;
    // The print system's filters run as another user and must reach the spool folders.
    ::chmod(root_.c_str(), 0755);
    for (const char* d : {"etc", "etc/ppd", "spool", "run", "cache", "log"})
      std::filesystem::create_directories(root_ + "/" + d);
    // Filters running as another user create files here; the sticky bit keeps users from deleting
    // each other's.
    std::filesystem::create_directories(root_ + "/tmp");
    ::chmod((root_ + "/tmp").c_str(), 01777);

    // The machine's own configuration supplies the access rules. Lines that would open its ports,
    // browse the network or end an idle cupsd are dropped, and replacements follow below.
    std::ifstream stock("/etc/cups/cupsd.conf");
    std::stringstream conf;
    std::string line;
    while (std::getline(stock, line)) {
      if (line.rfind("Listen", 0) == 0 || line.rfind("Port", 0) == 0 ||
          line.rfind("Browsing", 0) == 0 || line.rfind("IdleExitTimeout", 0) == 0)
        continue;
      conf << line << "\n";
    }
    if (conf.str().empty()) conf << "<Location />\n  Order allow,deny\n</Location>\n";
    conf << "Listen " << socket() << "\nBrowsing No\nIdleExitTimeout 0\nLogLevel warn\n";
    std::ofstream(root_ + "/etc/cupsd.conf") << conf.str();
    std::ofstream(root_ + "/etc/cups-files.conf")
        << "SystemGroup root lpadmin\nServerRoot " << root_ << "/etc\nRequestRoot " << root_
        << "/spool\nTempDir " << root_ << "/tmp\nStateDir " << root_ << "/run\nCacheDir " << root_
        << "/cache\nAccessLog " << root_ << "/log/access_log\nErrorLog " << root_
        << "/log/error_log\nPageLog " << root_ << "/log/page_log\n";

    // Set before the first lpstat, which reads it to find this cupsd.
    setenv("CUPS_SERVER", socket().c_str(), 1);
    std::string conf_path = root_ + "/etc/cupsd.conf", files = root_ + "/etc/cups-files.conf";
    // With -f cupsd stays in the foreground, so pid_ remains the process to signal and wait for.
    const char* argv[] = {"/usr/sbin/cupsd", "-f",   "-c", conf_path.c_str(), "-s",
                          files.c_str(),     nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    // If the 15 seconds run out, running_ stays false but pid_ is kept, so the destructor still
    // ends the process.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (RunPrintCommand({"lpstat", "-r"}).output.find("scheduler is running") !=
          std::string::npos) {
        running_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateCupsd() {
    // The check matters: kill with -1 would signal every process the user may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it no longer writes into the folders removed next.
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (!root_.empty()) {
      // The error code form is used because an exception must not leave a destructor.
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool running() const { return running_; }
  std::string socket() const { return root_ + "/cups.sock"; }

 private:
  std::string root_;
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace kolm::local::testing
