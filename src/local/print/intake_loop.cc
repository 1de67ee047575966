/*
 * Runs the intake on one thread: Run waits in epoll for the wake eventfd, the printers' listening
 * sockets and the connections being read. A new connection passes the uid check in AcceptFrom,
 * joins conns_, is read by ReadFrom and leaves through Finish, which hands it to a handler as a
 * document or a refusal. Other threads touch just added_ (under add_mu_), stop_ and the eventfd,
 * so the lists need no lock. Conns leave conns_ during a round but are freed at its end, because
 * epoll events carry raw pointers to them.
 */
#include "local/print/intake_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace kolm::local {
namespace {

using Clock = std::chrono::steady_clock;

// After the descriptors ran out, the port rests this long before it is tried again; the
// waiting connections stay in the kernel's queue meanwhile.
constexpr auto kResourcePause = std::chrono::milliseconds(100);
// Accepts and reads per wake-up of one source, so that one busy port does not hold up others.
constexpr int kBatch = 64;

}  // namespace

// What an epoll event's pointer leads to.
enum class IntakeSourceKind { kWake, kListener, kConn };

// One printer's port. kind must stay the first member, since Run reads it through the bare event
// pointer before it knows the type. epoll and each Conn keep the object's address, which a
// std::list leaves unchanged as it grows.
struct IntakeLoop::Listening {
  IntakeSourceKind kind = IntakeSourceKind::kListener;
  std::shared_ptr<Printer> printer;
  std::shared_ptr<PrintListener> listener;
  std::string address;
  size_t reading = 0;
  bool armed = true;
  bool gone = false;
  Clock::time_point rest_until{};
  Clock::time_point foreign_noted{};
};

// A connection being read; kind comes first for the same reason. at is the object's own place in
// its list, so moving it needs no search, and splice keeps the iterator valid even from one list
// to another.
struct IntakeLoop::Conn {
  IntakeSourceKind kind = IntakeSourceKind::kConn;
  int fd = -1;
  Listening* from = nullptr;
  PayloadReader reader;
  Clock::time_point last;
  std::time_t started = 0;
  bool done = false;
  std::list<std::unique_ptr<Conn>>::iterator at;
};

namespace {
IntakeSourceKind wake_tag = IntakeSourceKind::kWake;
}  // namespace

// A failed descriptor is not reported here; it shows through ok().
IntakeLoop::IntakeLoop(Handlers handlers, Limits limits)
    : handlers_(std::move(handlers)), limits_(limits), peers_(limits.print_system_uid) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_tag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
}

// Only conns_ still own descriptors here: Finish moves a connection's descriptor into a
// HeldConnection before it leaves the list.
IntakeLoop::~IntakeLoop() {
  for (auto& c : conns_) ::close(c->fd);
  conns_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void IntakeLoop::Add(std::shared_ptr<Printer> printer, std::shared_ptr<PrintListener> listener,
                     std::string address) {
  {
    std::lock_guard lock(add_mu_);
    added_.push_back({std::move(printer), std::move(listener), std::move(address)});
  }
  Wake();
}

// The eventfd sums its writes, so several calls before the loop gets to it end in one wake-up.
void IntakeLoop::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void IntakeLoop::Stop() {
  stop_ = true;
  Wake();
}

// With no events asked for, the socket stays registered but waiting connections no longer wake the
// loop. Epoll is level-triggered here, so a port that may not accept would otherwise make Run
// spin.
void IntakeLoop::Arm(Listening& l, bool on) {
  if (l.armed == on || l.gone) return;
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &l;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l.listener->fd(), &ev);
  l.armed = on;
}

IntakeLoop::Conn* IntakeLoop::OldestUndecided(Listening& l) {
  for (auto& c : conns_)
    if (c->from == &l && !c->reader.document()) return c.get();
  return nullptr;
}

// At the reading limit a port still accepts if some stream has shown no document start, as that
// one can give way. With 64 documents being read at a limit of 64, it waits.
bool IntakeLoop::CanAccept(Listening& l) {
  if (Clock::now() < l.rest_until || !handlers_.has_room(*l.printer)) return false;
  return l.reading < limits_.reading || OldestUndecided(l) != nullptr;
}

void IntakeLoop::NoteForeign(Listening& l, std::optional<uid_t> uid) {
  auto now = Clock::now();
  if (now - l.foreign_noted < std::chrono::minutes(1)) return;
  l.foreign_noted = now;
  std::cerr << "Drucker " << l.printer->queue << ": eine Verbindung "
            << (uid ? "von Benutzer " + std::to_string(*uid) : std::string("unbekannter Herkunft"))
            << " wurde abgewiesen; nur das Drucksystem darf drucken." << std::endl;
}

void IntakeLoop::AcceptFrom(Listening& l) {
  for (int k = 0; k < kBatch; ++k) {
    if (!CanAccept(l)) return Arm(l, false);
    int fd = ::accept4(l.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: rest, the connection waits in the queue.
          l.rest_until = Clock::now() + kResourcePause;
          return Arm(l, false);
        case EINVAL:
        case EBADF:
        case ENOTSOCK:
        case EOPNOTSUPP:
          // Closed, or no longer listening.
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, l.listener->fd(), nullptr);
          l.gone = true;
          // closed() tells a listener shut on purpose from one that failed; the second is
          // reported.
          if (!l.listener->closed() && handlers_.lost) handlers_.lost(l.printer);
          return;
        default:
          // The connection broke before it was taken (ECONNABORTED, EPROTO, network errors).
          continue;
      }
    }
    std::optional<uid_t> uid = peers_.PeerUid(fd);
    if (!uid || !peers_.Allowed(*uid)) {
      ::close(fd);
      NoteForeign(l, uid);
      continue;
    }
    // Makes room before the new stream is counted; Finish lowers l.reading.
    if (l.reading >= limits_.reading)
      if (Conn* old = OldestUndecided(l)) Finish(*old, old->reader.Silent());
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->from = &l;
    c->last = Clock::now();
    c->started = std::time(nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c.get();
    // A buffer that could not be had is treated like missing descriptors: this connection is
    // dropped and the port rests for kResourcePause.
    if (!c->reader.bytes().valid() || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      l.rest_until = Clock::now() + kResourcePause;
      return Arm(l, false);
    }
    ++l.reading;
    conns_.push_back(std::move(c));
    conns_.back()->at = std::prev(conns_.end());
  }
}

void IntakeLoop::ReadFrom(Conn& c) {
  for (int k = 0; k < kBatch; ++k) {
    Payload got = c.reader.Read(c.fd);
    if (got != Payload::kPending) return Finish(c, got);
    if (c.reader.drained()) break;
  }
  c.last = Clock::now();
  // Keeps conns_ sorted by last, on which both the timeout and the idle sweep in Run rely.
  conns_.splice(conns_.end(), conns_, c.at);
}

HeldConnection::~HeldConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void IntakeLoop::Finish(Conn& c, Payload kind) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  HeldConnection held(c.fd);
  Listening& l = *c.from;
  --l.reading;
  bool document =
      kind == Payload::kDocument || kind == Payload::kTooLarge || kind == Payload::kStalled;
  if (document) {
    handlers_.document(ReceivedStream{l.printer, l.address, kind, std::move(c.reader.bytes()),
                                      c.started, std::move(held)});
  } else {
    // Move assignment swaps, so the temporary takes the descriptor and closes it at once, before
    // the refusal is reported.
    held = HeldConnection();
    handlers_.refused(l.printer, kind);
  }
  // Freed after the round: an event of this round may still name it.
  c.done = true;
  finished_.splice(finished_.end(), conns_, c.at);
}

void IntakeLoop::Run() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    if (!conns_.empty()) next = std::min(next, conns_.front()->last + limits_.idle);
    for (auto& l : listeners_)
      if (!l.armed && !l.gone && l.rest_until > now) next = std::min(next, l.rest_until);
    // Rounded up, so that 0.4 ms left becomes 1 ms and not 0, which would spin until the deadline.
    int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stop_; ++i) {
      void* src = events[i].data.ptr;
      auto kind = *static_cast<IntakeSourceKind*>(src);
      if (kind == IntakeSourceKind::kWake) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::vector<Added> added;
        {
          std::lock_guard lock(add_mu_);
          added.swap(added_);
        }
        for (auto& a : added) {
          // Non-blocking, so that accept4 returns EAGAIN instead of holding up the thread when the
          // queue is empty.
          int fl = ::fcntl(a.listener->fd(), F_GETFL);
          ::fcntl(a.listener->fd(), F_SETFL, fl | O_NONBLOCK);
          Listening& l = listeners_.emplace_back();
          l.printer = std::move(a.printer);
          l.listener = std::move(a.listener);
          l.address = std::move(a.address);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &l;
          if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, l.listener->fd(), &ev) != 0) {
            l.gone = true;
            if (handlers_.lost) handlers_.lost(l.printer);
          }
        }
      } else if (kind == IntakeSourceKind::kListener) {
        AcceptFrom(*static_cast<Listening*>(src));
      } else {
        auto* c = static_cast<Conn*>(src);
        // An earlier event of this round may have finished it, for instance when AcceptFrom
        // dropped it for a newer connection.
        if (!c->done) ReadFrom(*c);
      }
    }
    now = Clock::now();
    while (!conns_.empty() && conns_.front()->last + limits_.idle <= now) {
      Conn& c = *conns_.front();
      Finish(c, c.reader.Silent());
    }
    finished_.clear();
    if (handlers_.round) handlers_.round();
    // Ports are tried again after each round, which covers an ended rest, a queue with room again
    // and a stream that has finished.
    for (auto& l : listeners_)
      if (!l.armed && !l.gone && CanAccept(l)) Arm(l, true);
  }
}

}  // namespace kolm::local
