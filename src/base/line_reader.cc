/*
 * Gathers a line that arrives in pieces, up to the limit, past which it is cut or ends the
 * reading.
 */
#include "base/line_reader.h"

namespace kolm {

bool LineReader::Keep(std::string_view piece) {
  // A limit lowered mid-line may lie below what is kept; the subtraction would wrap.
  size_t room = o_.max_line > partial_.size() ? o_.max_line - partial_.size() : 0;
  if (piece.size() > room) {
    if (o_.stop_at_long_line) {
      stopped_ = true;
      partial_.clear();
      return false;
    }
    cut_ = true;
    piece = piece.substr(0, room);
  }
  partial_.append(piece);
  return true;
}

}  // namespace kolm
