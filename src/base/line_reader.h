// Splits a byte stream that arrives in pieces of any size into lines; every split of the same
// bytes gives the same lines.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace kolm {

class LineReader {
 public:
  struct Options {
    // CR, LF and CR LF each end a line, as in an event stream; otherwise only LF does and a CR
    // before it stays in the line.
    bool cr_ends_line = false;
    // The most bytes a line keeps (its end not counted); the rest of a longer line is dropped
    // and the line is handed on as cut.
    size_t max_line = std::numeric_limits<size_t>::max();
    // A line longer than max_line ends the reading instead: neither it nor anything after it is
    // handed on.
    bool stop_at_long_line = false;
  };

  LineReader() = default;
  explicit LineReader(Options options) : o_(options) {}

  // Hands on_line(line, cut) every line the bytes complete. False once the reading stopped at a
  // long line.
  template <class OnLine>
  bool Feed(std::string_view bytes, OnLine&& on_line);
  // Ends the stream: a last line without a line end is handed on.
  template <class OnLine>
  void Finish(OnLine&& on_line);

  // The limit for lines from the next one on.
  void set_max_line(size_t max_line) { o_.max_line = max_line; }
  bool stopped() const { return stopped_; }

 private:
  // Adds a piece of the current line; false when that stops the reading.
  bool Keep(std::string_view piece);

  Options o_;
  std::string partial_;
  bool cut_ = false;
  bool after_cr_ = false;
  bool stopped_ = false;
};

template <class OnLine>
bool LineReader::Feed(std::string_view bytes, OnLine&& on_line) {
  if (stopped_) return false;
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {  // CR LF is one line end
        bytes.remove_prefix(1);
        continue;
      }
    }
    size_t end = o_.cr_ends_line ? bytes.find_first_of("\r\n") : bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (end == std::string_view::npos) return Keep(piece);
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (partial_.empty() && !cut_ && piece.size() <= o_.max_line) {
      on_line(piece, false);  // the common case: the whole line in one piece, not copied
      continue;
    }
    if (!Keep(piece)) return false;
    bool cut = cut_;
    cut_ = false;
    on_line(std::string_view(partial_), cut);
    partial_.clear();
  }
  return true;
}

template <class OnLine>
void LineReader::Finish(OnLine&& on_line) {
  if (!stopped_ && (!partial_.empty() || cut_)) on_line(std::string_view(partial_), cut_);
  partial_.clear();
  cut_ = after_cr_ = false;
}

}  // namespace kolm
