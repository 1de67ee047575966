// Time of one /api/databases/connect request through the loopback server against each local
// server of tests/fixtures/db_servers.sh (and a SQLite file): save, test, snapshot answer.
// Run with the fixture's variables set:
//   eval "$(tests/fixtures/db_servers.sh start)"; build/default/src/local/db/db_connect_bench
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "local/db/database_routes.h"
#include "pages/pages.h"

namespace {

using kolm::Json;
using namespace kolm::local;

// An unset variable reads as an empty string, because building a std::string from the null that
// getenv returns would be undefined.
std::string Env(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? v : "";
}

// Members are destroyed in reverse order: the client goes first, then the server it talks to, and
// the temporary home last.
struct Bench {
  Bench() {
    server = std::move(Server::Start(&kolm::EmbeddedPages(), nullptr,
                                     std::make_shared<MemoryCredentialStore>()))
                 .value();
    // The routes are registered before Serve, so they are in place when the first request arrives.
    RegisterDatabaseRoutes(*server, {});
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  kolm::testing::TempHome home;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

// The static is built on first use, so the benchmarks share one server and one client.
Bench& Shared() {
  static Bench b;
  return b;
}

// Everything before the loop is untimed. The kind picks the variables: "PG" reads
// KOLM_TEST_PG_PORT and its siblings.
void Connect(benchmark::State& state, const std::string& engine, const std::string& kind) {
  Json p = {{"id", engine + "-bench"}, {"engine", engine}};
  if (engine == "sqlite") {
    p["path"] = Shared().home.root() + "/bench.db";
  } else {
    // This check comes before Shared() on this path, so a missing fixture skips without starting
    // the server.
    if (Env("KOLM_TEST_" + kind + "_PORT").empty()) {
      state.SkipWithError("the fixture's variables are not set");
      return;
    }
    p["host"] = Env("KOLM_TEST_" + kind + "_HOST");
    p["port"] = Env("KOLM_TEST_" + kind + "_PORT");
    p["password"] = Env("KOLM_TEST_" + kind + "_PASSWORD");
    if (engine != "redis") {
      p["user"] = Env("KOLM_TEST_" + kind + "_USER");
      p["database"] = Env("KOLM_TEST_" + kind + "_DATABASE");
    }
  }
  std::string body = p.dump();
  auto& b = Shared();
  for (auto _ : state) {
    auto r = b.client->Post("/api/databases/connect", {{"X-Kolm-Token", b.server->token()}}, body,
                            "application/json");
    // A null result means no HTTP answer came at all; with any status but 200 the response body
    // becomes the skip message.
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : "no answer");
      return;
    }
  }
}

// One request per repetition; the median of 20 is the figure.
BENCHMARK_CAPTURE(Connect, postgres, std::string("postgres"), std::string("PG"))
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time counts here, since CPU time would leave out the wait for the answer.
BENCHMARK_CAPTURE(Connect, mariadb, std::string("mariadb"), std::string("MARIADB"))
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Connect, redis, std::string("redis"), std::string("REDIS"))
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The sqlite branch never reads kind, so this case runs without the fixture.
BENCHMARK_CAPTURE(Connect, sqlite, std::string("sqlite"), std::string())
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
