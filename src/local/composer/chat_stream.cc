#include "local/composer/chat_stream.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"

namespace kolm::local {
namespace {

constexpr size_t kHeadBytes = 64 << 10;
constexpr size_t kDetailBytes = 1200;
// Deeper values are not decoded: their pretty form grows with the square of the depth.
constexpr int kMaxDepth = 64;

bool ShallowEnough(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// Lines end in ASCII white space as a rule; the full Unicode trim runs only when needed.
std::string_view TrimLine(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80))
    return TrimView(s);
  return s;
}

Json Decode(std::string_view s) {
  if (!ShallowEnough(s)) return Json(Json::value_t::discarded);
  return Json::parse(s, nullptr, false);
}

const std::string* TextMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string TextOr(const Json& obj, const char* key) {
  const std::string* s = TextMember(obj, key);
  return s ? *s : std::string();
}

// Stops the pretty printer once enough is written, so a wide value never grows in memory.
struct Full {};
class LimitedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  LimitedOutput(std::string& out, size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    out_.append(s, std::min(n, limit_ - out_.size()));
    if (out_.size() >= limit_) throw Full{};
  }

 private:
  std::string& out_;
  size_t limit_;
};

std::string PrettyCut(const Json& value, size_t limit) {
  std::string out;
  nlohmann::detail::serializer<Json> s(std::make_shared<LimitedOutput>(out, limit), ' ',
                                       Json::error_handler_t::replace);
  try {
    s.dump(value, true, false, 2);
  } catch (const Full&) {
  }
  return out;
}

}  // namespace

// The members of one event that the reader uses, read without building the whole value: most
// lines of a long answer are small text deltas, and a full decode of each would dominate.
struct EventFields {
  enum Key { kType, kDelta, kTextDelta, kText, kModel, kToolCallId, kToolName, kErrorText, kCount };
  bool present[kCount] = {};
  bool has_input = false;

  // Views into the line, or into the full reader's copies when the line needed unescaping.
  std::optional<std::string_view> Get(Key k) const {
    if (!present[k]) return std::nullopt;
    return std::string_view(text_[k].data, text_[k].size);
  }
  void Set(int k, std::string_view v) {
    text_[k] = {v.data(), v.size()};
    present[k] = true;
  }
  void Clear() { *this = EventFields(); }

 private:
  // Left unset until Set: clearing them for every line of a long answer shows in its reading time.
  struct Span {
    const char* data;
    size_t size;
  };
  Span text_[kCount];
};

namespace {

constexpr int kInputKey = EventFields::kCount;

// The member a key names, kInputKey for "input", -1 for any other; by length first, so most
// keys cost one comparison.
int KeyIndex(std::string_view k) {
  using F = EventFields;
  switch (k.size()) {
    case 4:
      return k == "type" ? F::kType : k == "text" ? F::kText : -1;
    case 5:
      return k == "delta" ? F::kDelta : k == "model" ? F::kModel : k == "input" ? kInputKey : -1;
    case 8:
      return k == "toolName" ? F::kToolName : -1;
    case 9:
      return k == "textDelta" ? F::kTextDelta : k == "errorText" ? F::kErrorText : -1;
    case 10:
      return k == "toolCallId" ? F::kToolCallId : -1;
    default:
      return -1;
  }
}

class EventReader : public nlohmann::json_sax<Json> {
 public:
  explicit EventReader(EventFields& out) : out_(out) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ >= 0) {
      storage_[key_] = std::move(s);
      out_.Set(key_, storage_[key_]);
    } else {
      Value();
    }
    return true;
  }
  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && Open(); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    int index = KeyIndex(k);
    input_ = index == kInputKey;
    key_ = input_ ? -1 : index;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A member of another type replaces an earlier text of the same name, as a full decode would.
  bool Value() {
    if (depth_ == 1) {
      if (key_ >= 0) out_.present[key_] = false;
      if (input_) out_.has_input = true;
    }
    return true;
  }
  bool Open() {
    Value();
    key_ = -1;
    input_ = false;
    return ++depth_ <= kMaxDepth;
  }
  bool Close() {
    --depth_;
    key_ = -1;
    input_ = false;
    return true;
  }

  EventFields& out_;
  std::string storage_[EventFields::kCount];
  int depth_ = 0;
  int key_ = -1;
  bool input_ = false;
};

// Well-formed UTF-8 as JSON requires it: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c < 0xC2 || c > 0xF4 || i + n > s.size()) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// The common event, a flat object of plain texts without escapes, read directly. Anything else
// (numbers, nesting, escapes) is left to the full reader: false means "not this form", not
// "not JSON".
// The bytes among the next 8 that need a look of their own (a quote, a backslash, a control
// byte, a byte of a multi-byte character), as high bits; bits above the first one may be
// wrong, the first one is exact.
uint64_t SpecialBytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHigh;
  return (x & kHigh) | below_space | zero_byte(x ^ ('"' * kOnes)) | zero_byte(x ^ ('\\' * kOnes));
}

// Reads JSON white space and texts without escapes; anything else is left to the full reader.
struct FlatScanner {
  std::string_view s;
  size_t i = 0;

  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool Text(std::string_view* v) {
    if (i >= s.size() || s[i] != '"') return false;
    size_t start = ++i;
    while (i < s.size()) {
      if (std::endian::native == std::endian::little && i + 8 <= s.size()) {
        uint64_t special = SpecialBytes(s.data() + i);
        if (special == 0) {
          i += 8;
          continue;
        }
        i += std::countr_zero(special) / 8;
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i;
      } else if (size_t n = Utf8Length(s, i)) {
        i += n;
      } else {
        return false;
      }
    }
    if (i >= s.size()) return false;
    *v = s.substr(start, i - start);
    ++i;
    return true;
  }
};

// A line that is one such text, as a "0:" line mostly is.
bool ReadFlatText(std::string_view s, std::string_view* out) {
  FlatScanner sc{s};
  sc.Space();
  if (!sc.Text(out)) return false;
  sc.Space();
  return sc.i == s.size();
}

bool ReadFlatEvent(std::string_view s, EventFields& out) {
  FlatScanner sc{s};
  size_t& i = sc.i;
  sc.Space();
  if (i >= s.size() || s[i++] != '{') return false;
  sc.Space();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key, value;
      if (!sc.Text(&key)) return false;
      sc.Space();
      if (i >= s.size() || s[i++] != ':') return false;
      sc.Space();
      if (!sc.Text(&value)) return false;
      if (int k = KeyIndex(key); k == kInputKey) {
        out.has_input = true;
      } else if (k >= 0) {
        out.Set(k, value);
      }
      sc.Space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        sc.Space();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  sc.Space();
  return i == s.size();
}

}  // namespace

std::string CutBytes(std::string_view s, size_t n) {
  return std::string(s.substr(0, n));
}

std::string ToolDetail(const Json& value) {
  if (value.is_object()) {
    for (const char* key : {"code", "sql", "query", "command", "input", "text"}) {
      const std::string* s = TextMember(value, key);
      if (s && !IsBlank(*s)) return CutBytes(*s, kDetailBytes);
    }
  }
  if (value.is_null() || value.is_discarded()) return "";
  return PrettyCut(value, kDetailBytes);
}

void ChatStreamReader::Feed(std::string_view chunk) {
  if (fed_ >= kMaxHubAnswer) return;
  chunk = chunk.substr(0, kMaxHubAnswer - fed_);
  fed_ += chunk.size();
  if (head_.size() < kHeadBytes) head_.append(chunk.substr(0, kHeadBytes - head_.size()));
  if (!marked_) plain_.append(chunk);
  lines_.Feed(chunk, [this](std::string_view line, bool) { Line(line); });
}

void ChatStreamReader::Line(std::string_view raw) {
  if (!marked_ &&
      (raw.find("data:") != std::string_view::npos || raw.find("0:") != std::string_view::npos)) {
    marked_ = true;
    std::string().swap(plain_);
  }
  std::string_view line = TrimLine(raw);
  if (line.empty()) return;
  if (line.starts_with("data:"))
    line = TrimLine(line.substr(5));
  else if (line.starts_with("0:")) {
    if (std::string_view t; flat_ && ReadFlatText(line.substr(2), &t)) return AddText(t);
    Json j = Decode(line.substr(2));
    if (j.is_string()) AddText(j.get_ref<const std::string&>());
    return;
  } else if (line.starts_with("9:")) {
    Json j = Decode(line.substr(2));
    if (!j.is_object()) return;
    auto args = j.find("args");
    ToolStart(TextOr(j, "toolCallId"), TextOr(j, "toolName"),
              ToolDetail(args == j.end() ? Json() : *args));
    return;
  }
  // Cheap refusal of everything that cannot be an object, such as "[DONE]".
  if (line.empty() || line.front() != '{') return;
  EventFields event;
  if (flat_ && ReadFlatEvent(line, event)) return Event(event, line);
  event.Clear();
  EventReader reader(event);
  if (Json::sax_parse(line.begin(), line.end(), &reader)) Event(event, line);
}

void ChatStreamReader::Event(const EventFields& e, std::string_view line) {
  using F = EventFields;
  std::optional<std::string_view> type = e.Get(F::kType);
  auto is = [&type](std::string_view t) { return type && *type == t; };
  auto member = [&e](F::Key k) { return std::string(e.Get(k).value_or("")); };
  if (auto d = e.Get(F::kDelta); d && !is("tool-input-delta")) AddText(*d);
  if (auto d = e.Get(F::kTextDelta)) AddText(*d);
  if (is("text")) {
    if (auto t = e.Get(F::kText)) AddText(*t);
  }
  if (auto m = e.Get(F::kModel); m && !m->empty() && *m != model_) {
    model_ = std::string(*m);
    ++version_;
  }
  if (is("tool-input-start") || is("tool-input-available")) {
    std::string detail;
    if (e.has_input) {
      Json whole = Decode(line);
      if (auto input = whole.find("input"); whole.is_object() && input != whole.end())
        detail = ToolDetail(*input);
    }
    ToolStart(member(F::kToolCallId), member(F::kToolName), detail);
  } else if (is("tool-output-available")) {
    ToolEnd(member(F::kToolCallId), "done", "");
  } else if (is("tool-output-error")) {
    ToolEnd(member(F::kToolCallId), "failed", CutBytes(member(F::kErrorText), 240));
  }
}

void ChatStreamReader::AddText(std::string_view text) {
  if (text.empty()) return;
  pending_.append(text);
  ++version_;
}

void ChatStreamReader::Flush() {
  if (pending_.empty()) return;
  parts_.push_back(ChatPart{"text", std::move(pending_), "", "", ""});
  pending_.clear();
}

void ChatStreamReader::ToolStart(const std::string& id, const std::string& name,
                                 const std::string& detail) {
  ++version_;
  std::string key = id.empty() ? name + ":running" : id;
  if (auto it = tools_.find(key); it != tools_.end()) {
    ChatPart& p = parts_[it->second];
    touched_.push_back(it->second);
    if (!name.empty()) p.name = name;
    p.state = "running";
    if (!detail.empty()) p.detail = detail;
    return;
  }
  Flush();
  parts_.push_back(ChatPart{"tool", "", name.empty() ? "Werkzeug" : name, "running", detail});
  tools_.emplace(std::move(key), parts_.size() - 1);
}

void ChatStreamReader::ToolEnd(const std::string& id, const std::string& state,
                               const std::string& detail) {
  ++version_;
  std::string key = id.empty() ? ":" + state : id;
  if (auto it = tools_.find(key); it != tools_.end()) {
    ChatPart& p = parts_[it->second];
    touched_.push_back(it->second);
    p.state = state;
    if (state == "failed" && !detail.empty()) p.detail = detail;
    return;
  }
  Flush();
  parts_.push_back(ChatPart{"tool", "", "Werkzeug", state, detail});
  tools_.emplace(std::move(key), parts_.size() - 1);
}

namespace {
std::string JoinText(const std::vector<ChatPart>& parts) {
  std::string text;
  for (const auto& p : parts)
    if (p.kind == "text") text += p.text;
  return text;
}
}  // namespace

ChatAnswer ChatStreamReader::Peek() const {
  ChatAnswer a{"", model_, parts_};
  if (!pending_.empty()) a.parts.push_back(ChatPart{"text", pending_, "", "", ""});
  a.text = JoinText(a.parts);
  return a;
}

ChatChange ChatStreamReader::TakeChange() {
  ChatChange c;
  c.model = model_;
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  for (size_t i : touched_)
    if (i < taken_parts_) c.updated.emplace_back(i, parts_[i]);
  touched_.clear();
  // The passage handed on unfinished keeps its index once it is flushed: parts only grow.
  bool flushed = taken_parts_ <= parts_.size();
  if (taken_open_) {
    const std::string& text = flushed ? parts_[taken_parts_ - 1].text : pending_;
    c.more_text = text.substr(taken_text_);
  }
  for (size_t i = taken_parts_; i < parts_.size(); ++i) c.added.push_back(parts_[i]);
  taken_open_ = taken_open_ && !flushed;
  taken_parts_ = parts_.size();
  if (!pending_.empty()) {
    if (!taken_open_) c.added.push_back(ChatPart{"text", pending_, "", "", ""});
    taken_open_ = true;
    taken_text_ = pending_.size();
    ++taken_parts_;
  }
  return c;
}

void ApplyChange(const ChatChange& change, std::string& text, std::vector<ChatPart>& parts) {
  for (const auto& [i, p] : change.updated)
    if (i < parts.size()) parts[i] = p;
  if (!change.more_text.empty() && !parts.empty()) {
    parts.back().text += change.more_text;
    text += change.more_text;
  }
  for (const auto& p : change.added) {
    if (p.kind == "text") text += p.text;
    parts.push_back(p);
  }
}

ChatAnswer ChatStreamReader::Finish() {
  lines_.Finish([this](std::string_view line, bool) { Line(line); });
  Flush();
  ChatAnswer a{JoinText(parts_), model_, parts_};
  // Tool parts without text show a stream was read, even without a marker line.
  if (a.text.empty() && a.parts.empty() && !marked_ && !IsBlank(plain_)) {
    a.text = Trim(plain_);
    a.parts = {ChatPart{"text", a.text, "", "", ""}};
  }
  return a;
}

ChatAnswer ExtractChat(std::string_view body) {
  ChatStreamReader r;
  r.Feed(body);
  return r.Finish();
}

OrderedJson ChatPartJson(const ChatPart& p) {
  OrderedJson j = OrderedJson::object();
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("kind", p.kind);
  put("text", p.text);
  put("name", p.name);
  put("state", p.state);
  put("detail", p.detail);
  return j;
}

ChatPart ChatPartFromJson(const Json& j) {
  ChatPart p;
  if (!j.is_object()) return p;
  p.kind = TextOr(j, "kind");
  p.text = TextOr(j, "text");
  p.name = TextOr(j, "name");
  p.state = TextOr(j, "state");
  p.detail = TextOr(j, "detail");
  return p;
}

}  // namespace kolm::local
