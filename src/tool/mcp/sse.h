// Server-sent events: splits a byte stream into events and hands on each event's data.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/line_reader.h"

namespace kolm::mcp {

class SseParser {
 public:
  // data: the event's "data:" lines joined with line feeds. oversized: the event was longer
  // than the limit and its data was dropped but for its first bytes (so that the id of a
  // request can still be read), which data then holds.
  using EventFn = std::function<void(const std::string& data, bool oversized)>;

  SseParser(size_t max_event_bytes, EventFn on_event);

  // Feeds the next bytes; events are emitted as their closing empty line arrives.
  void Feed(std::string_view bytes);

 private:
  void Line(std::string_view line);

  static constexpr size_t kHeadBytes = 64 << 10;
  const size_t max_;
  EventFn on_event_;
  LineReader lines_;
  std::string data_;
  std::string head_;
  bool has_data_ = false;
  bool oversized_ = false;
};

}  // namespace kolm::mcp
