// Cookies from a Netscape cookie file (the format curl reads and writes), as a Cookie header.
#pragma once

#include <string>
#include <string_view>

namespace kolm::platform {

// Whether a cookie stored for domain goes to host: one leading "." of the domain is ignored; an
// empty host takes every cookie; otherwise host must equal the domain or end with "." + domain.
bool CookieDomainMatches(const std::string& host, const std::string& domain);

// "name=value" of every matching cookie, in file order, joined by "; ", as a browser sends them:
// a cookie marked secure only over https, an expired one never (an expiry of 0 is a session
// cookie, kept). The file is read anew on every call; a missing or unreadable file gives the
// empty text. The path is not looked at.
std::string CookieHeaderFromJar(const std::string& jar_path, const std::string& host,
                                bool secure = true);
// The same over the file's text, at the time now (seconds since the epoch).
std::string CookieHeaderFromText(std::string_view jar_text, const std::string& host,
                                 bool secure = true, long long now = -1);

}  // namespace kolm::platform
