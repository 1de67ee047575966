// The composer's side of the test hub: the user's space with its assistants, the configured
// models and chat answers streamed in chunks that a test may hold back or break off.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_hub.h"

namespace kolm::testing {

class TestHub::ComposerScript {
 public:
  struct Data {
    std::string space_id = "sp 1";
    // The answer of /api/spaces/<space_id>: {"imageUrl":..,"bots":[..]}.
    Json space = {{"bots", Json::array()}};
    // /api/spaces answers without assistants; only space.getSpace gives the space.
    bool space_by_procedure = false;
    Json models = Json::array();  // rows of bot.listConfiguredModels
    // bot.listConfiguredModels gives the rows only to this form of its input, {"spaceId":..}
    // or {"json":{"spaceId":..}}, and an empty list to the other.
    bool models_input_wrapped = false;
    Shape shape = Shape::kPlain;   // of the procedure answers
    bool me_in_procedure = false;  // /api/me answers {"space":..} bare or as a procedure
    int me_failures = 0;           // so many /api/me requests answer 401 first
    // When set, every procedure answers 401 to a request whose Cookie header lacks this text.
    std::string require_cookie;
  };
  struct Chat {
    int status = 200;
    std::vector<std::string> chunks;
    // The answer waits before this chunk until Release; -1 never waits.
    int hold_before = -1;
    // The connection ends after the last chunk, without the end of the answer.
    bool break_off = false;
  };

  explicit ComposerScript(TestHub* hub) : hub_(hub) {}

  void With(const std::function<void(Data&)>& fn);
  Data DataCopy() const;
  // Chat answers used in turn, the last one repeats; at first "0:\"ok\"\n".
  void Chats(std::vector<Chat> chats);
  // Lets one held answer go on.
  void Release();
  // Waits until n answers in all reached their hold; false after the limit.
  bool WaitHeld(int n = 1, std::chrono::milliseconds limit = kStepLimit);

 private:
  friend class TestHub;
  Chat NextChat();
  bool Hold();  // false when the hub ends meanwhile

  TestHub* hub_;
  Handler space_;  // installed for the space id in use
  mutable std::mutex mu_;
  Data data_;
  std::vector<Chat> chats_ = {Chat{200, {"0:\"ok\"\n"}}};
  // Guarded by the hub's hang_mu_, so the hub's end releases every hold.
  int held_ = 0;
  int released_ = 0;
};

}  // namespace kolm::testing
