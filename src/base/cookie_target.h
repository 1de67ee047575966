// Where a Cookie header is going: the host, and whether the request travels encrypted, since a
// cookie marked Secure goes only over https.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace kolm {

struct CookieTarget {
  // A host alone counts as https, as an address without a scheme does.
  CookieTarget(std::string h, bool s = true)  // NOLINT(google-explicit-constructor)
      : host(std::move(h)), secure(s) {}
  CookieTarget(const char* h) : CookieTarget(std::string(h)) {}  // NOLINT
  // Sources that only look at the host take it as one.
  operator const std::string&() const { return host; }  // NOLINT(google-explicit-constructor)

  std::string host;
  bool secure = true;
};

// The Cookie header value for a target, empty when there is none.
using CookieSource = std::function<std::string(const CookieTarget& target)>;

}  // namespace kolm
