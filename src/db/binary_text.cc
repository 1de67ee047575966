/*
 * Writes bytes as lower-case hex digits after a backslash and "x": 00 FF 41 becomes \x00ff41.
 */
#include <boost/algorithm/hex.hpp>

#include <iterator>

#include "db/sql.h"

namespace kolm::db {

std::string BinaryText(std::string_view bytes) {
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

}  // namespace kolm::db
