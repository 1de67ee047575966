// Which instance is current, its host for the cookie lookup, and the session cookie itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "local/state/state_owner.h"

namespace kolm::local {

class Server;

constexpr char kSignInFirst[] = "Bitte zuerst in KOLM AI anmelden.";

// The endpoint hook's address without surrounding white space and trailing "/"; empty when the
// hook is absent.
std::string CurrentEndpoint(const Server& server);
// The bare host of an instance address (no scheme, port or path).
Result<std::string> HttpURL(std::string_view address);
// Equal after dropping trailing "/" on both sides, letter case aside.
bool SameOrigin(std::string_view a, std::string_view b);
// The address's host, and whether it is reached over https (an address without a scheme is).
Result<CookieTarget> CookieTargetOf(std::string_view address);
// The Cookie header value for the address's host, from the cookie source.
Result<std::string> SessionCookie(std::string_view address, const StateOwner::CookieHook& cookies);

// A query procedure's path: path + "?input=" + input escaped as a query component.
std::string QueryPath(std::string_view path, const Json& input);

}  // namespace kolm::local
