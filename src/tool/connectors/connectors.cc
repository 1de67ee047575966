#include "tool/connectors/connectors.h"

namespace kolm::connectors {

namespace {

const std::vector<ConnectorSpec>& Specs() {
  static const std::vector<ConnectorSpec> specs = {
      {"postgres-connector", {"host", "port", "user", "dbname", "sslmode", "password"}, {"host", "port", "dbname"}},
      {"mysql-connector", {"host", "port", "user", "dbname", "password"}, {"host", "port", "dbname"}},
      {"mssql-connector", {"host", "port", "user", "database", "encrypt", "password"}, {"host", "port", "database"}},
      {"redis-connector", {"host", "port", "db", "password"}, {"host", "port", "db"}},
      {"sqlite-connector", {"dbpath"}, {"dbpath"}},
      {"supabase-connector", {"supabase-url", "supabase-key"}, {"supabase-url"}},
  };
  return specs;
}

}  // namespace

const ConnectorSpec* FindConnector(const std::string& name) {
  for (const auto& s : Specs())
    if (s.name == name) return &s;
  return nullptr;
}

Result<std::unique_ptr<mcp::McpServer>> MakeConnectorServer(const ConnectorSpec& spec, const tool::ParsedArgs&,
                                                            const std::string&) {
  return Error("der " + spec.name + " ist in diesem Build noch nicht enthalten");
}

std::string ServerKey(const ConnectorSpec& spec, const tool::ParsedArgs& args) {
  std::string key = spec.name;
  for (const auto& f : spec.identity) key += ":" + args.Value(f);
  return key;
}

}  // namespace kolm::connectors
