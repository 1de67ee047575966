/*
 * Answers the composer's requests from state that a test can change while the hub runs. With and
 * Chats replace that state under mu_, and the handlers work on copies of it, so a streaming answer
 * is not affected by later changes. Held chat answers wait on the hub's own hang_mu_ and hang_cv_,
 * which lets the hub's end wake them too.
 */
#include "test_hub_composer.h"

namespace kolm::testing {
namespace {

void AnswerJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace

// fn must not call the script's other locking methods, as mu_ is held. The route is installed
// after the lock is released, under the decoded path: the id "sp 1" answers a request for
// /api/spaces/sp%201.
void TestHub::ComposerScript::With(const std::function<void(Data&)>& fn) {
  std::string space_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn(data_);
    space_id = data_.space_id;
  }
  hub_->On("GET", "/api/spaces/" + space_id, space_);
}

TestHub::ComposerScript::Data TestHub::ComposerScript::DataCopy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void TestHub::ComposerScript::Chats(std::vector<Chat> chats) {
  std::lock_guard<std::mutex> lock(mu_);
  chats_ = std::move(chats);
}

// For chats A and B the answers are A, B, B and so on. An empty list gives a plain 200 without
// chunks.
TestHub::ComposerScript::Chat TestHub::ComposerScript::NextChat() {
  std::lock_guard<std::mutex> lock(mu_);
  if (chats_.empty()) return Chat{};
  Chat c = chats_.front();
  if (chats_.size() > 1) chats_.erase(chats_.begin());
  return c;
}

// Releases are counted, so one given before any answer is held lets the next hold pass at once.
// All waiters are woken because WaitHeld, Hold and Hang share the condition variable.
void TestHub::ComposerScript::Release() {
  {
    std::lock_guard<std::mutex> lock(hub_->hang_mu_);
    ++released_;
  }
  hub_->hang_cv_.notify_all();
}

// held_ never goes down, so waiting for the second hold takes n = 2 even after the first was
// released.
bool TestHub::ComposerScript::WaitHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(hub_->hang_mu_);
  return hub_->hang_cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

bool TestHub::ComposerScript::Hold() {
  std::unique_lock<std::mutex> lock(hub_->hang_mu_);
  ++held_;
  hub_->hang_cv_.notify_all();
  hub_->hang_cv_.wait(lock, [this] { return hub_->ending_ || released_ > 0; });
  // The hub's end takes precedence over a release and leaves the count untouched.
  if (hub_->ending_) return false;
  --released_;
  return true;
}

std::shared_ptr<TestHub::ComposerScript> TestHub::ServeComposer() {
  using Data = ComposerScript::Data;
  using Chat = ComposerScript::Chat;
  auto script = std::make_shared<ComposerScript>(this);
  // The hub's handlers keep the script alive; the one the script keeps itself must not.
  ComposerScript* s = script.get();
  // Every procedure checks the session cookie first.
  auto guarded = [s](Handler h) {
    return [s, h](const HubRequest& req, httplib::Response& res) {
      std::string need = s->DataCopy().require_cookie;
      if (!need.empty() && req.Header("Cookie").find(need) == std::string::npos) {
        AnswerJson(res, 401, ProcedureError("UNAUTHORIZED"));
        return;
      }
      h(req, res);
    };
  };
  auto procedure = [script, guarded](Handler h) {
    return [script, g = guarded(std::move(h))](const HubRequest& req, httplib::Response& res) {
      g(req, res);
    };
  };
  On("GET", "/api/me", procedure([s](const HubRequest&, httplib::Response& res) {
       Data d;
       bool fail;
       {
         // Check, countdown and copy share one lock, so parallel requests cannot use up the same
         // failure.
         std::lock_guard<std::mutex> lock(s->mu_);
         fail = s->data_.me_failures > 0;
         if (fail) --s->data_.me_failures;
         d = s->data_;
       }
       if (fail) return AnswerJson(res, 401, R"({"error":"UNAUTHORIZED"})");
       Json me = {{"space", {{"id", d.space_id}}}};
       AnswerJson(res, 200, d.me_in_procedure ? ProcedureAnswer(me, d.shape) : me.dump());
     }));
  s->space_ = guarded([s](const HubRequest&, httplib::Response& res) {
    Data d = s->DataCopy();
    AnswerJson(res, 200, d.space_by_procedure ? R"({"bots":[]})" : d.space.dump());
  });
  On("GET", "/api/trpc/space.getSpace", procedure([s](const HubRequest&, httplib::Response& res) {
       Data d = s->DataCopy();
       AnswerJson(res, 200, ProcedureAnswer(d.space, d.shape));
     }));
  On("GET", "/api/trpc/bot.listConfiguredModels",
     procedure([s](const HubRequest& req, httplib::Response& res) {
       Data d = s->DataCopy();
       Json in = Json::parse(req.input, nullptr, false);
       bool wrapped = in.is_object() && in.contains("json");
       AnswerJson(
           res, 200,
           ProcedureAnswer(wrapped == d.models_input_wrapped ? d.models : Json::array(), d.shape));
     }));
  On("POST", "/api/chat", procedure([s](const HubRequest&, httplib::Response& res) {
       // The chat is drawn once per request; the provider below then runs once per chunk and keeps
       // its place in next.
       auto chat = std::make_shared<Chat>(s->NextChat());
       auto next = std::make_shared<size_t>(0);
       res.status = chat->status;
       res.set_chunked_content_provider(
           "text/event-stream", [s, chat, next](size_t, httplib::DataSink& sink) {
             if (*next == chat->chunks.size()) {
               // Returning false drops the connection without the closing chunk that done() sends,
               // so the client sees a broken transfer.
               if (chat->break_off) return false;
               sink.done();
               return true;
             }
             // With hold_before 1, the first chunk goes out and the second waits for Release.
             if (static_cast<int>(*next) == chat->hold_before && !s->Hold()) return false;
             const std::string& c = chat->chunks[(*next)++];
             // An empty chunk would end the chunked body early.
             return c.empty() || sink.write(c.data(), c.size());
           });
     }));
  // Installs the space route for the default id; space_ must be set by now, since With hands it to
  // the hub.
  script->With([](Data&) {});
  return script;
}

}  // namespace kolm::testing
