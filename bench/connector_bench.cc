// Round trip of the connectors' query tool over the hub's gateway: the hub's request goes out on
// the event stream, kolm runs the statement and POSTs the answer. Median and 99th percentile of
// single calls, per engine. PostgreSQL, MariaDB and Redis come from tests/fixtures/db_servers.sh
// (eval "$(tests/fixtures/db_servers.sh start)" first); without them those runs are skipped.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"

namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both come back as an empty string, so the callers' empty()
// test on a port treats them alike.
std::string Env(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? v : "";
}

// Starts a gateway and one kolm process whose command line ends with the connector's arguments,
// then sends the same tool call again and again, one at a time, so the samples are latencies
// without queueing. The gateway is declared before the process and therefore outlives it when the
// locals are destroyed.
void RoundTrip(benchmark::State& state, std::vector<std::string> connector, const std::string& tool,
               const kolm::Json& arguments) {
  kolm::testing::McpGateway hub("bench-key");
  hub.Start();
  std::vector<std::string> args = {"--url", hub.url(), "--api-key", "bench-key", "mcp", "kolm"};
  args.insert(args.end(), connector.begin(), connector.end());
  kolm::testing::KolmProcess kolm(KOLM_BIN, args);
  // Process start and registration end before the timed loop, so they are in no sample.
  if (!hub.WaitForRegister(1, 20s)) return state.SkipWithError(("did not register: " + kolm.err()).c_str());
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = hub.Request("tools/call", {{"name", tool}, {"arguments", arguments}});
    // The clock stops before the answer is checked; a call without a result ends the run, and no
    // percentiles are reported.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r || !r->message.contains("result")) return state.SkipWithError("no answer");
  }
  std::sort(us.begin(), us.end());
  // Both indexes need at least one sample. With the 500 iterations registered below, the median is
  // us[250], the upper of the two middle values, and the 99th percentile is us[495].
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

kolm::Json Sql(const std::string& s) { return {{"sql", s}}; }

void BM_QuerySqlite(benchmark::State& state) {
  // The process id keeps benchmark processes running at the same time off each other's file.
  std::string path = std::filesystem::temp_directory_path() / ("kolm-bench-" + std::to_string(getpid()) + ".db");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'eins'), (2, 'zwei');",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  RoundTrip(state, {"sqlite-connector", "--dbpath", path}, "query", Sql("SELECT id, name FROM t WHERE id = 1"));
  // RoundTrip returns here after a skip too, and its kolm process object is already destroyed by
  // then. A file left behind would make CREATE TABLE fail in a repetition.
  std::filesystem::remove(path);
}

void BM_QueryPostgres(benchmark::State& state) {
  // The port alone decides whether the fixture counts as running; the check comes before any
  // process is spawned.
  if (Env("KOLM_TEST_PG_PORT").empty()) return state.SkipWithError("no PostgreSQL fixture");
  RoundTrip(state,
            {"postgres-connector", "--host", Env("KOLM_TEST_PG_HOST"), "--port", Env("KOLM_TEST_PG_PORT"), "--user",
             Env("KOLM_TEST_PG_USER"), "--dbname", Env("KOLM_TEST_PG_DATABASE"), "--sslmode", "disable", "--password",
             Env("KOLM_TEST_PG_PASSWORD")},
            "query", Sql("SELECT 1 AS id, 'eins' AS name"));
}

void BM_QueryMariadb(benchmark::State& state) {
  if (Env("KOLM_TEST_MARIADB_PORT").empty()) return state.SkipWithError("no MariaDB fixture");
  RoundTrip(state,
            {"mysql-connector", "--host", Env("KOLM_TEST_MARIADB_HOST"), "--port", Env("KOLM_TEST_MARIADB_PORT"),
             "--user", Env("KOLM_TEST_MARIADB_USER"), "--dbname", Env("KOLM_TEST_MARIADB_DATABASE"), "--password",
             Env("KOLM_TEST_MARIADB_PASSWORD")},
            "query", Sql("SELECT 1 AS id, 'eins' AS name"));
}

void BM_RedisGet(benchmark::State& state) {
  if (Env("KOLM_TEST_REDIS_PORT").empty()) return state.SkipWithError("no Redis fixture");
  RoundTrip(state,
            {"redis-connector", "--host", Env("KOLM_TEST_REDIS_HOST"), "--port", Env("KOLM_TEST_REDIS_PORT"), "--db",
             "0", "--password", Env("KOLM_TEST_REDIS_PASSWORD")},
            "redis_command", {{"command", "GET kolm:bench"}});
}

// Real time, because the statement runs in other processes while this thread mostly waits, which
// its own CPU time would not show.
BENCHMARK(BM_QuerySqlite)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();
BENCHMARK(BM_QueryPostgres)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();
BENCHMARK(BM_QueryMariadb)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();
BENCHMARK(BM_RedisGet)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
