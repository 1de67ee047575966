// A running connector process of the companion tool, as the live record holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolm::local {

class Connector {
 public:
  virtual ~Connector() = default;
  // Ends the process at once (SIGKILL).
  virtual void Kill() = 0;
  // Blocks until the process has ended: empty for exit status 0, else its end ("exit status 1",
  // "signal: killed").
  virtual std::string Wait() = 0;
  // What the process has written to standard error so far.
  virtual std::string Stderr() = 0;
};

// Starts the tool at path with the arguments and the secret flags' values (named without the
// dashes, handed over apart from the command line): standard input from the null device,
// standard output discarded, standard error captured, the application's environment and folder.
using ConnectorStart = std::function<Result<std::shared_ptr<Connector>>(
    const std::string& path, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& secrets)>;

}  // namespace kolm::local
