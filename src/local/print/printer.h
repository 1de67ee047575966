// A live virtual printer and the loopback socket it listens on.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "local/print/saved_print.h"

namespace kolm::local {

// A listening TCP socket on 127.0.0.1.
class PrintListener {
 public:
  // Port 0 lets the system choose.
  static Result<std::shared_ptr<PrintListener>> Listen(int port);
  ~PrintListener();
  PrintListener(const PrintListener&) = delete;
  PrintListener& operator=(const PrintListener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection (blocking), or -1 once the listener is closed or broken; a shortage of
  // descriptors is waited out.
  int Accept();
  // Wakes a waiting Accept and makes every later one fail; the socket is freed with the object.
  void Close();
  bool closed() const { return closed_; }

 private:
  PrintListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

struct Printer {
  std::string id, name, space_id, space_name, queue;
  int port = 0;
  std::string state, label, detail;
  std::shared_ptr<PrintListener> listener;
};

SavedPrinter SavedForm(const Printer& p);
OrderedJson PrinterJson(const Printer& p);

}  // namespace kolm::local
