/*
 * Spreads one stop request to the different kinds of waiters: a flag for polling, a condition
 * variable for sleepers, a pipe for poll loops and hooks for the rest.
 */
#include "tool/stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kolm::tool {

StopToken::StopToken() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

StopToken::~StopToken() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void StopToken::Request() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first request gets past here, so hooks run once however many signals arrive.
    if (requested_.exchange(true)) return;
    hooks.swap(hooks_);
  }
  if (pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(pipe_[1], &b, 1);
  }
  cv_.notify_all();
  // Run without the lock, so a hook may itself call OnStop.
  for (auto& h : hooks) h();
}

bool StopToken::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [this] { return requested_.load(); });
}

void StopToken::OnStop(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked under the mutex Request holds: a hook is either stored before the swap or run at
    // once, never lost.
    if (!requested_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void StopOnSignals(StopToken& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The thread is detached and keeps the reference, so stop must outlive it.
  std::thread([set, &stop] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) stop.Request();
  }).detach();
}

}  // namespace kolm::tool
