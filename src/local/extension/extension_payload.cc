#include "local/extension/extension_install.h"

namespace kolm {
const EmbeddedTree& EmbeddedExtension();
}

namespace kolm::local {

const EmbeddedTree& ExtensionPayload() {
  return EmbeddedExtension();
}

}  // namespace kolm::local
