// The composer's hub calls: finding the user's space and assistants, the model list, and one
// chat turn whose answer is read while it streams in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/composer/chat_stream.h"
#include "local/state/state_owner.h"

namespace kolm::local {

// The name shown for the user's own assistant when the hub gives none.
inline constexpr char kPersonalAssistant[] = "Persönlicher Assistent";

struct HubAnswer {
  int status = 0;
  std::string body;
};

// The hub session requests the composer rides on, lent by the hub client.
struct ComposerDeps {
  // Cookie header for the instance, or "Bitte zuerst in KOLM AI anmelden.".
  std::function<Result<std::string>(const std::string& address,
                                    const StateOwner::CookieHook& cookies)>
      cookie;
  // One request; the answer is cut at 2 MiB; any status is returned, not judged.
  std::function<Result<HubAnswer>(const std::string& address, const std::string& cookie,
                                  const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body)>
      request;
  // One request whose body is handed over as it arrives; on_data returning false stops the
  // reading, which is no error. An answer that breaks off is an error.
  std::function<Result<int>(const std::string& address, const std::string& cookie,
                            const std::string& method, const std::string& path,
                            const std::optional<std::string>& body,
                            std::function<bool(std::string_view chunk)> on_data)>
      stream;
};

// The composer's calls made by the hub client, with the session cookie from the cookie source.
ComposerDeps ComposerHubClient();

// Called while an answer arrives, with what changed since the last call: the answer so far is
// the changes applied in order (ApplyChange), so a long answer is never copied whole.
using ChatProgress = std::function<void(const ChatChange& change)>;

struct ResolvedAssistant {
  int64_t bot_id = 0;
  std::string bot_name;
  std::string space_id;
  std::optional<Error> error;
};

struct ComposerResult {
  std::string text, model, thread_id;
  std::vector<ChatPart> parts;
};

// A turn's result; on failure the result still carries the model and thread id it knows.
struct TurnOutcome {
  ComposerResult result;
  std::optional<Error> error;
};

struct ChatRequest {
  std::string thread_id, text, model_id, space_id;
  int64_t bot_id = 0;
  bool first = false;
};

// The first assistant listed in a space answer: (id, name); id 0 when none qualifies.
std::pair<int64_t, std::string> FirstBot(std::string_view bytes);
ResolvedAssistant ResolveAssistant(const ComposerDeps& deps, const std::string& address,
                                   const std::string& cookie);
// One chat turn; the result carries the answer's text, model, thread id and parts.
TurnOutcome AskInPage(const ComposerDeps& deps, const std::string& address,
                      const StateOwner::CookieHook& cookies, const ChatRequest& req,
                      const ChatProgress& progress);

std::vector<Assistant> AssistantsFrom(std::string_view bytes, const std::string& space_id);
Result<std::vector<Assistant>> FetchAssistants(const ComposerDeps& deps, const std::string& address,
                                               const StateOwner::CookieHook& cookies);
std::vector<ChatModel> ParseModels(std::string_view bytes);
Result<std::vector<ChatModel>> FetchConfiguredModels(const ComposerDeps& deps,
                                                     const std::string& address,
                                                     const StateOwner::CookieHook& cookies,
                                                     const std::string& space_id);

}  // namespace kolm::local
