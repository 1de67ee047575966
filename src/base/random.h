// Identifiers and secrets from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kolm {

// n random bytes written as 2n lower-case hexadecimal digits, high nibble first.
Result<std::string> RandomHex(size_t n);
// A 16-digit identifier from 8 random bytes (profiles, tunnels, printers, jobs, folders).
std::string NewID();
// A random decimal number, for names of temporary files.
std::string RandomDecimal();

}  // namespace kolm
