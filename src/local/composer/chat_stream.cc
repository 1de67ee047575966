#include "local/composer/chat_stream.h"

#include <memory>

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
  size_t start = 0;
  for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view piece = chunk.substr(start, nl - start);
    if (partial_.empty()) {
      Line(piece);
    } else {
      partial_.append(piece);
      Line(partial_);
      partial_.clear();
    }
  }
  partial_.append(chunk.substr(start));
}

void ChatStreamReader::Line(std::string_view raw) {
  if (!marked_ &&
      (raw.find("data:") != std::string_view::npos || raw.find("0:") != std::string_view::npos)) {
    marked_ = true;
    std::string().swap(plain_);
  }
  std::string_view line = TrimView(raw);
  if (line.empty()) return;
  if (StartsWith(line, "data:"))
    line = TrimView(line.substr(5));
  else if (StartsWith(line, "0:")) {
    Json j = Decode(line.substr(2));
    if (j.is_string()) AddText(j.get_ref<const std::string&>());
    return;
  } else if (StartsWith(line, "9:")) {
    Json j = Decode(line.substr(2));
    if (!j.is_object()) return;
    auto args = j.find("args");
    ToolStart(TextOr(j, "toolCallId"), TextOr(j, "toolName"),
              ToolDetail(args == j.end() ? Json() : *args));
    return;
  }
  // Cheap refusal of everything that cannot be an object, such as "[DONE]".
  if (line.empty() || line.front() != '{') return;
  Json event = Decode(line);
  if (event.is_object()) Event(event);
}

void ChatStreamReader::Event(const Json& e) {
  const std::string* type = TextMember(e, "type");
  auto is = [type](std::string_view t) { return type && *type == t; };
  if (const std::string* d = TextMember(e, "delta"); d && !is("tool-input-delta")) AddText(*d);
  if (const std::string* d = TextMember(e, "textDelta")) AddText(*d);
  if (is("text")) {
    if (const std::string* t = TextMember(e, "text")) AddText(*t);
  }
  if (const std::string* m = TextMember(e, "model"); m && !m->empty() && *m != model_) {
    model_ = *m;
    ++version_;
  }
  if (is("tool-input-start") || is("tool-input-available")) {
    auto input = e.find("input");
    ToolStart(TextOr(e, "toolCallId"), TextOr(e, "toolName"),
              ToolDetail(input == e.end() ? Json() : *input));
  } else if (is("tool-output-available")) {
    ToolEnd(TextOr(e, "toolCallId"), "done", "");
  } else if (is("tool-output-error")) {
    ToolEnd(TextOr(e, "toolCallId"), "failed", CutBytes(TextOr(e, "errorText"), 240));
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

ChatAnswer ChatStreamReader::Finish() {
  if (!partial_.empty()) {
    Line(partial_);
    partial_.clear();
  }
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
