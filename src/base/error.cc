#include "base/error.h"

#include <cstring>

namespace kolm {

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text);
}

}  // namespace kolm
