// The composer: its conversation with one hub assistant inside the state owner, the loading of
// the assistant and model lists, and the five local endpoints of its page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "local/composer/composer_state.h"
#include "local/composer/hub_chat.h"
#include "local/hub/session.h"
#include "local/state/state_owner.h"

namespace kolm::local {

class Server;

// Runs one turn on the hub: (thread id, text, first turn of the conversation, progress).
using TurnRunner = std::function<TurnOutcome(const std::string& thread_id, const std::string& text,
                                             bool first, const ChatProgress& progress)>;

struct ChatTarget {
  int64_t bot = 0;
  std::string space, model;
};

// Each takes StateOwner::mu for its whole run.
OrderedJson ComposerSnapshot(StateOwner& d);
ChatTarget GetChatTarget(StateOwner& d);
void SetAssistant(StateOwner& d, int64_t id);
void SetModel(StateOwner& d, const std::string& id);
void StoreAssistants(StateOwner& d, std::vector<Assistant> list);
void StoreModels(StateOwner& d, std::vector<ChatModel> list);

class Composer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Composer(StateOwner& d, ComposerDeps deps, Clock clock = nullptr);
  // Waits for the turns still running.
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // Starts a turn on a background task and returns at once.
  Status Send(const std::string& text, TurnRunner runner);
  // Loads assistants and models when needed, at most one attempt per 8 seconds.
  void EnsureModels(const std::string& address);
  // The turn runner for the hub at the address that endpoint gives when the turn starts.
  TurnRunner HubTurn(std::function<std::string()> endpoint);
  // Blocks until no turn runs; for tests.
  void WaitIdle();

 private:
  void Finish(uint64_t generation, const std::string& thread_id, const std::string& text,
              bool first, const TurnRunner& runner);

  StateOwner& d_;
  ComposerDeps deps_;
  Clock clock_;
  TaskGroup turns_;
};

// /api/composer, /api/composer/state, /api/composer/send, /api/composer/model and
// /api/composer/assistant. The composer lives as long as the server's routes.
std::shared_ptr<Composer> RegisterComposerRoutes(Server& server, ComposerDeps deps,
                                                 Composer::Clock clock = nullptr);

}  // namespace kolm::local
