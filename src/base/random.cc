#include "base/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kolm {

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
    return Error("die Zufallsquelle ist nicht verfügbar");
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string NewID() {
  auto hex = RandomHex(8);
  // The random source failing is not recoverable for identifiers.
  if (!hex.ok()) std::abort();
  return std::move(hex).value();
}

std::string RandomDecimal() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return std::to_string(v);
}

}  // namespace kolm
