// The Supabase connector: its REST interface (/rest/v1) with the project's key. There is no SQL
// over REST: query reads one table or view with a select list and filters; only GET is sent
// unless writes are allowed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/mcp/mcp_server.h"

namespace kolm::connectors {

struct SupabaseQuery {
  std::string table;
  std::string select = "*";
  std::string filter;  // PostgREST query text: "age=gt.30&order=name.asc"
  size_t limit = 1000;
  std::string method = "GET";
  Json body;  // for POST and PATCH
};

class SupabaseConnector {
 public:
  SupabaseConnector(std::string url, std::string key, bool allow_write, std::chrono::milliseconds call_limit);
  // Reaches the REST interface once, so that a wrong address or key shows at start.
  Status Open(std::chrono::steady_clock::time_point deadline);
  Result<Json> Query(const SupabaseQuery& q, const mcp::CallContext& ctx);
  Result<Json> ListTables(const mcp::CallContext& ctx);
  Result<Json> DescribeTable(const std::string& table, const mcp::CallContext& ctx);
  std::vector<mcp::Tool> Tools(std::shared_ptr<SupabaseConnector> self) const;

  // The request target for a query, after /rest/v1/; fails for names that are no plain names.
  static Result<std::string> Target(const SupabaseQuery& q, size_t limit);

 private:
  Result<Json> Schema(std::chrono::steady_clock::time_point deadline);
  Result<Json> Fetch(const std::string& method, const std::string& target, const std::string& body,
                     std::chrono::steady_clock::time_point deadline, const std::vector<std::pair<std::string, std::string>>& extra = {});

  const std::string url_;  // without trailing "/"
  const std::string key_;
  const bool allow_write_;
  const std::chrono::milliseconds limit_;
};

}  // namespace kolm::connectors
