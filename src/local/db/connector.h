// A running connector process of the companion tool, as the live record holds it.
#pragma once

namespace kolm::local {

class Connector {
 public:
  virtual ~Connector() = default;
  // Ends the process at once (SIGKILL); its end is then reported to nobody.
  virtual void Kill() = 0;
};

}  // namespace kolm::local
