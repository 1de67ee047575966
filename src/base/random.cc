#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kolm {
namespace {

// The kernel's generator, which also seeds OpenSSL's: asking it directly keeps the start from
// initialising OpenSSL (its configuration and providers) just for the settings token.
bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!FillRandom(bytes.data(), n)) return Error("die Zufallsquelle ist nicht verfügbar");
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
  if (!FillRandom(&v, sizeof v)) std::abort();
  return std::to_string(v);
}

}  // namespace kolm
