// Connectors as children of the companion tool.
#pragma once

#include "local/db/connector.h"

namespace kolm::local {

// Starts the tool with the application's environment, standard output discarded and standard
// error captured.
ConnectorStart ToolConnectorStart();

}  // namespace kolm::local
