#include "tool/mcp/sse.h"

namespace kolm::mcp {

SseParser::SseParser(size_t max_event_bytes, EventFn on_event)
    : max_(max_event_bytes),
      on_event_(std::move(on_event)),
      lines_(LineReader::Options{.cr_ends_line = true, .max_line = max_ + 16}) {}

void SseParser::Feed(std::string_view bytes) {
  lines_.Feed(bytes, [this](std::string_view line, bool cut) {
    if (cut) oversized_ = true;  // keep reading to the event's end, but drop it
    Line(line);
    // A line and the event's data so far stay within a little more than the limit.
    lines_.set_max_line(max_ + 16 - data_.size());
  });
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
