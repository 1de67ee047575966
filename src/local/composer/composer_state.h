// The composer's run-time fields: the transcript, the chosen assistant and model, and the state
// of the running turn. Kept in memory only, as a part of the state owner with a lock of its own:
// nothing else reads them, and a streaming answer changes them many times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "local/state/state_owner.h"

namespace kolm::local {

// One piece of an answer: a text passage or a tool call.
struct ChatPart {
  std::string kind;  // "text" or "tool"
  std::string text;
  std::string name;
  std::string state;  // "running", "done" or "failed"
  std::string detail;
  bool operator==(const ChatPart&) const = default;
};

struct ChatLine {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::vector<ChatPart> parts;
};

struct ChatModel {
  std::string id, name, model;
  bool operator==(const ChatModel&) const = default;
};

struct Assistant {
  int64_t id = 0;
  std::string name, description, space_id, image;
  bool operator==(const Assistant&) const = default;
};

struct ComposerState {
  // Guards every field below; never held together with StateOwner::mu.
  mutable std::shared_mutex mu;
  std::vector<ChatLine> lines;
  // Raised by every reset of the transcript, so a turn that started before it can tell.
  uint64_t generation = 0;
  std::string thread_id;
  std::string model_name;
  std::vector<ChatModel> models;
  bool models_loaded = false;
  std::optional<std::chrono::steady_clock::time_point> models_attempt;
  std::string selected_model;
  std::vector<Assistant> assistants;
  bool assistants_ready = false;
  int64_t selected_bot = 0;
  std::string selected_space;
  std::string assistant_name;
  std::string chat_state = "idle";
  std::string chat_label = "Bereit";
  std::string chat_detail;
};

inline ComposerState& ComposerOf(StateOwner& d) { return d.Part<ComposerState>(); }

}  // namespace kolm::local
