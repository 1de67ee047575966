#include "shell/notifier.h"

#include "base/text.h"

#include <cstdio>
#include <ctime>
#include <thread>

namespace kolm::shell {
namespace {

// The diagnostic log: standard error with a date and time per line.
void Log(const std::string& line) {
  std::string at = LocalRfc3339(std::chrono::system_clock::now());
  std::fprintf(stderr, "%s %s\n", at.c_str(), line.c_str());
}

}  // namespace

std::string LocalRfc3339(std::chrono::system_clock::time_point t) {
  return kolm::LocalRfc3339(std::chrono::system_clock::to_time_t(t), false);
}

void Notifier::Init(platform::WindowContext* ctx) {
  Status st = ctx ? ctx->SetUpNotifications() : Status(Error("das Fenster ist noch nicht bereit"));
  if (!st.ok()) {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->init_err = st.error();
    }
    s_->version.fetch_add(1, std::memory_order_release);
    Log("Systemhinweise nicht verfügbar: " + st.message());
    return;
  }
  // The lambda takes s_ by value and not this, so the thread holds its own reference to the State.
  std::thread([s = s_, ctx] {
    auto yes = ctx->NotificationsAuthorized();
    if (!yes.ok()) {
      s->Record(yes.error().Wrap("Berechtigung nicht abfragbar"));
      return;
    }
    s->SetAuthorized(yes.value());
  }).detach();
}

Status Notifier::Send(platform::WindowContext* ctx, const std::string& title,
                      const std::string& body) {
  if (!ctx) return Error("das Fenster ist noch nicht bereit");
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // An attempt after a failed Init is not recorded: lastAt stays as it was and StatusJson goes
    // on showing the Init error.
    if (s_->init_err) return s_->init_err->Wrap("Systemhinweise nicht verfügbar");
  }
  auto yes = ctx->NotificationsAuthorized();
  if (!yes.ok()) {
    Error err = yes.error().Wrap("Berechtigung nicht abfragbar");
    s_->Record(err);
    return err;
  }
  // Stored before the refusal below, so the record says "denied" even though nothing is sent.
  s_->SetAuthorized(yes.value());
  if (!yes.value()) {
    Error err("Mitteilungen für KOLM AI sind in den Systemeinstellungen ausgeschaltet");
    s_->Record(err);
    return err;
  }
  Status sent = ctx->SendNotification(NextId(), title, body);
  s_->Record(sent.ok() ? std::nullopt : std::optional<Error>(sent.error()));
  return sent;
}

// An empty err means success: it clears the last error but still sets the time.
void Notifier::State::Record(const std::optional<Error>& err) {
  {
    std::lock_guard<std::mutex> lock(mu);
    last_at = std::chrono::system_clock::now();
    last_err = err ? err->message() : std::string();
  }
  // Raised after the unlock with release order, so a reader that sees the new number through
  // Version() also finds the new record.
  version.fetch_add(1, std::memory_order_release);
  if (err) Log("Systemhinweis: " + err->message());
}

void Notifier::State::SetAuthorized(bool yes) {
  {
    std::lock_guard<std::mutex> lock(mu);
    authorized = yes;
  }
  version.fetch_add(1, std::memory_order_release);
}

// Takes mu itself, and std::mutex is not recursive, so it must not be called with the lock held.
// The counter keeps ids apart when two clock readings are equal.
std::string Notifier::NextId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::lock_guard<std::mutex> lock(s_->mu);
  return "kolm-" + std::to_string(ns) + "-" + std::to_string(++s_->seq);
}

OrderedJson Notifier::StatusJson() {
  std::lock_guard<std::mutex> lock(s_->mu);
  OrderedJson out;
  if (s_->init_err) {
    out["permission"] = "unavailable";
    out["lastError"] = s_->init_err->message();
  } else {
    // An unset optional means that no permission question has been answered yet.
    out["permission"] = !s_->authorized ? "unknown" : *s_->authorized ? "granted" : "denied";
    out["lastError"] = s_->last_err;
  }
  if (s_->last_at) out["lastAt"] = LocalRfc3339(*s_->last_at);
  return out;
}

}  // namespace kolm::shell
