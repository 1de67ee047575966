// Reading a chat answer of the hub while it streams in. Two line formats are understood in one
// pass: server-sent events ("data: {...}") and prefixed lines ("0:" text, "9:" tool call).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/line_reader.h"
#include "local/hub/hub_http.h"
#include "local/composer/composer_state.h"

namespace kolm::local {

struct EventFields;

// Hub answers are read up to this size; the rest is never looked at.

struct ChatAnswer {
  std::string text;
  std::string model;
  std::vector<ChatPart> parts;
};

// What an answer gained since the last change was taken: applied in order to an empty answer,
// the changes give what Peek gives. Each one costs what it carries, not the whole answer.
struct ChatChange {
  // Parts handed on before whose tool call moved on, by index.
  std::vector<std::pair<size_t, ChatPart>> updated;
  // Text for the last part handed on, the passage that was still being written.
  std::string more_text;
  // Parts after those handed on.
  std::vector<ChatPart> added;
  std::string model;
};

// Brings text and parts, as earlier changes left them, up to date.
void ApplyChange(const ChatChange& change, std::string& text, std::vector<ChatPart>& parts);

// Fed the answer in pieces as they arrive; any split gives the same result. Keeps at most the
// first kMaxHubAnswer bytes' worth of state.
class ChatStreamReader {
 public:
  // Without the shortcut for flat events and plain "0:" texts every line goes through the full
  // JSON reader; the fuzzer compares the two.
  explicit ChatStreamReader(bool flat_shortcut = true) : flat_(flat_shortcut) {}
  void Feed(std::string_view chunk);
  // The answer so far, the unfinished passage included as its last part.
  ChatAnswer Peek() const;
  // What changed since the last call (everything on the first).
  ChatChange TakeChange();
  // Ends the stream: the last line and the plain-text rule are applied.
  ChatAnswer Finish();
  // Changes whenever Peek would give something new.
  size_t version() const { return version_; }
  // Parts Peek would give.
  size_t part_count() const { return parts_.size() + (pending_.empty() ? 0 : 1); }
  // The size limit is reached; more input is ignored.
  bool full() const { return fed_ >= kMaxHubAnswer; }
  // The first bytes of the answer, for error texts.
  const std::string& head() const { return head_; }

 private:
  void Line(std::string_view raw);
  void Event(const EventFields& event, std::string_view line);
  void ToolStart(const std::string& id, const std::string& name, const std::string& detail);
  void ToolEnd(const std::string& id, const std::string& state, const std::string& detail);
  void Flush();
  void AddText(std::string_view text);

  LineReader lines_;  // no limit of its own: the whole answer is bounded
  std::string pending_;
  std::vector<ChatPart> parts_;
  std::unordered_map<std::string, size_t> tools_;
  std::string model_;
  // The whole body, kept only until a line marker shows it is not plain text.
  std::string plain_;
  bool marked_ = false;
  std::string head_;
  size_t fed_ = 0;
  size_t version_ = 0;
  // What TakeChange handed on: the number of parts, whether the last one was the unfinished
  // passage and how much of its text, and the tool parts changed since.
  size_t taken_parts_ = 0;
  bool taken_open_ = false;
  size_t taken_text_ = 0;
  std::vector<size_t> touched_;
  bool flat_ = true;
};

// The whole answer at once.
ChatAnswer ExtractChat(std::string_view body);

// The detail line of a tool call: its main input member, else its JSON, cut to 1200 bytes.
std::string ToolDetail(const Json& value);

// {"kind":...} with empty members left out.
OrderedJson ChatPartJson(const ChatPart& p);
ChatPart ChatPartFromJson(const Json& j);

// Cuts to at most n bytes.
std::string CutBytes(std::string_view s, size_t n);

}  // namespace kolm::local
