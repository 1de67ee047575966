// The printers' listeners and the connections being read, on one thread: a connection costs a
// descriptor until its stream is judged, never a thread or a child of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "local/print/intake.h"
#include "local/print/peer.h"
#include "local/print/printer.h"

namespace kolm::local {

// The sender's connection, closed with the object.
class HeldConnection {
 public:
  explicit HeldConnection(int fd = -1) : fd_(fd) {}
  HeldConnection(HeldConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HeldConnection& operator=(HeldConnection&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~HeldConnection();

 private:
  int fd_;
};

// A stream that ended as a document (whole, too large or stalled), with its bytes. Its
// connection stays open until the job's title is asked: the print system keeps the job active
// until then.
struct ReceivedStream {
  std::shared_ptr<Printer> printer;
  std::string address;
  Payload kind;
  PrintBuffer bytes;
  std::time_t received;
  HeldConnection connection;
};

class IntakeLoop {
 public:
  struct Handlers {
    std::function<void(ReceivedStream)> document;
    // A stream of the print system that was no document (kEmpty, kJunk, kHttp).
    std::function<void(const std::shared_ptr<Printer>&, Payload)> refused;
    // Whether the printer's queue takes another document; when not, its port is not accepted
    // from until Wake.
    std::function<bool(const Printer&)> has_room;
    // The listener failed for good (not closed by us).
    std::function<void(const std::shared_ptr<Printer>&)> lost;
    // After every round of events, and at least once a second.
    std::function<void()> round;
  };
  struct Limits {
    std::chrono::milliseconds idle = kPrintIdle;
    // Streams read at once per printer; past it the oldest that has not shown a document start
    // is dropped for the new one.
    size_t reading = 64;
    std::optional<uid_t> print_system_uid;  // see PeerCheck
  };

  IntakeLoop(Handlers handlers, Limits limits);
  ~IntakeLoop();
  IntakeLoop(const IntakeLoop&) = delete;
  IntakeLoop& operator=(const IntakeLoop&) = delete;

  bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }
  // Takes the listener's connections from now on; from any thread.
  void Add(std::shared_ptr<Printer> printer, std::shared_ptr<PrintListener> listener,
           std::string address);
  // A queue has room again, or Stop was asked.
  void Wake();
  // The thread's body: returns once Stop was called, with every connection closed.
  void Run();
  void Stop();

 private:
  struct Listening;
  struct Conn;
  void AcceptFrom(Listening& l);
  void ReadFrom(Conn& c);
  void Finish(Conn& c, Payload kind);
  void Arm(Listening& l, bool on);
  bool CanAccept(Listening& l);
  Conn* OldestUndecided(Listening& l);
  void NoteForeign(Listening& l, std::optional<uid_t> uid);

  Handlers handlers_;
  Limits limits_;
  PeerCheck peers_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};

  std::mutex add_mu_;
  struct Added {
    std::shared_ptr<Printer> printer;
    std::shared_ptr<PrintListener> listener;
    std::string address;
  };
  std::vector<Added> added_;  // guarded by add_mu_

  // The loop thread's own.
  std::list<Listening> listeners_;
  std::list<std::unique_ptr<Conn>> conns_;  // least recently active first
  std::list<std::unique_ptr<Conn>> finished_;
};

}  // namespace kolm::local
