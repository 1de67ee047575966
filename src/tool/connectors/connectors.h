// The database connectors: one tool server per database, named "<engine>-connector".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tool/cli/args.h"
#include "tool/mcp/mcp_server.h"

namespace kolm::connectors {

struct ConnectorDef {
  std::string name;                // e.g. "postgres-connector"
  std::vector<std::string> flags;  // the connection flags it takes, each with a value
  std::vector<std::string> identity;  // flags that name the database in the server key
};

const ConnectorDef* FindConnector(const std::string& name);

// The tool server for the database the flags name; fails when it cannot be served.
Result<std::unique_ptr<mcp::McpServer>> MakeConnectorServer(const ConnectorDef& params,
                                                            const tool::ParsedArgs& args,
                                                            const std::string& version);

// The key the hub tells connectors apart by: the connector and its database, never a secret.
std::string ServerKey(const ConnectorDef& params, const tool::ParsedArgs& args);

}  // namespace kolm::connectors
