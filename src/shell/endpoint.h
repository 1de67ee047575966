// Instance addresses: finding one on the command line and bringing it into its one normal form,
// so that different ways of writing the same instance compare equal as plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolm::shell {

// The address given by "--endpoint ADDR" or "--endpoint=ADDR"; "--" ends the scan.
std::string FromArgs(const std::vector<std::string>& args);

// "http" for localhost, 127.0.0.1 and ::1 (with or without a port), "https" for all else.
std::string SchemeFor(std::string_view host_port);

// The normal form of an address, or an error whose message is the fixed German text.
Result<std::string> Normalize(std::string_view text);

// The address to open from this process's own command line, else from KOLM_OPEN_URL.
std::string ProcessEndpoint(const std::vector<std::string>& own_args);

}  // namespace kolm::shell
