#include "tool/mcp/sse.h"

namespace kolm::mcp {

void SseParser::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (ch == '\n') continue;  // CR LF is one line end
    }
    if (ch == '\r' || ch == '\n') {
      after_cr_ = ch == '\r';
      Line(line_);
      line_.clear();
      continue;
    }
    if (line_.size() + data_.size() < max_ + 16)
      line_.push_back(ch);
    else
      oversized_ = true;  // keep reading to the event's end, but drop it
  }
}

void SseParser::Line(std::string_view line) {
  if (line.empty()) {
    if (oversized_ && head_.empty()) head_ = data_.substr(0, kHeadBytes);
    if (has_data_ || oversized_) on_event_(oversized_ ? head_ : data_, oversized_);
    data_.clear();
    head_.clear();
    has_data_ = oversized_ = false;
    return;
  }
  if (line.front() == ':') return;  // comment, e.g. a keep-alive
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
  if (data_.size() > max_) {
    oversized_ = true;
    if (head_.empty()) head_ = data_.substr(0, kHeadBytes);
    data_.clear();
  }
}

}  // namespace kolm::mcp
