// Probe of kolm-desktop --headless and its children, as a local attacker sees them: in each
// round the app starts a real connector (PostgreSQL with a password when the servers of
// tests/fixtures/db_servers.sh run, else SQLite), a tunnel and the sandbox; every descendant's
// command line is read in a tight loop from the moment it appears. Then the app ends by SIGTERM
// or kill -9 and the time until no child is left is measured.
//   child_probe [ROUNDS per signal, default 10]
// KOLM_PROBE_DESKTOP and KOLM_PROBE_KOLM name other builds of the two programs, e.g. an older
// one to compare with.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "db_servers.h"
#include "tests/support/child_watch.h"
#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"
#include "tests/support/test_hub.h"
#include "tests/support/tunnel_hub.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
  bool ok = false;
  std::string why;
  size_t leaks = 0;
  size_t children = 0;
  long min_reads = 0;  // fewest command-line reads of one kolm child
  long rounds = 0;
  double gone_ms = -1;  // from the signal until no child was left
};

std::string Program(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

Round One(int sig, const std::optional<kolm::testing::DbServer>& pg) {
  const std::string desktop = Program("KOLM_PROBE_DESKTOP", KOLM_DESKTOP_BIN);
  const std::string kolm_bin = Program("KOLM_PROBE_KOLM", KOLM_BIN);
  Round out;
  kolm::testing::TempHome home;
  kolm::testing::TestHub::Options options;
  options.tunnels = true;
  kolm::testing::TestHub hub(options);
  hub.ServeModel();
  hub.WithModel([](kolm::testing::TestHub::Model& m) { m.require_cookie = "sid=jar"; });
  kolm::testing::McpGateway gateway("key-1");
  gateway.ServeOn(hub);
  std::string jar = home.root() + "/cookies.txt";
  std::ofstream(jar) << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tjar\n";
  kolm::testing::KolmProcess app(
      desktop, {"--headless", "--endpoint", hub.url(), "--cookie-jar", jar},
      {"HOME=" + home.root(), "XDG_CONFIG_HOME=" + home.root() + "/config",
       "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "KOLM_CLI_BIN=" + kolm_bin});
  kolm::testing::ChildWatch watch(app.pid(), {"key-1", pg ? pg->password : std::string()});
  auto line = app.WaitForLine("http://127.0.0.1:", 30s);
  if (!line) return out.why = "no settings address", out;
  int port = std::stoi(line->substr(17));
  std::string token = line->substr(line->find("token=") + 6);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  httplib::Headers auth{{"X-Kolm-Token", token}};
  kolm::Json profile = {{"id", "kunden"}, {"engine", "sqlite"}, {"path", home.root() + "/k.db"}};
  if (pg)
    profile = {{"id", "kunden"},           {"engine", "postgres"}, {"host", pg->host},
               {"port", pg->port},         {"user", pg->user},     {"password", pg->password},
               {"database", pg->database}, {"sslMode", "disable"}};
  auto r = c.Post("/api/databases/connect", auth, profile.dump(), "application/json");
  if (!r || r->status != 200) return out.why = "connect failed", out;
  std::string closed = std::to_string(kolm::testing::ClosedPort());
  r = c.Post("/api/tunnel/start", auth,
             R"({"id":"","name":"Web","mode":"expose","public":true,"port":")" + closed +
                 R"(","tunnelId":""})",
             "application/json");
  if (!r || r->status != 200) return out.why = "tunnel failed", out;
  r = c.Post("/api/sandbox/start", auth, R"({"mode":"","workspace":""})", "application/json");
  if (!r || r->status != 200) return out.why = "sandbox failed", out;
  if (!hub.tunnels().WaitForTunnel("", 30s) || !gateway.WaitForRegister(2, 30s))
    return out.why = "children did not come up", out;

  out.min_reads = -1;
  for (const auto& s : watch.seen()) {
    bool kolm_child = false;
    for (const auto& l : s.cmdlines) kolm_child |= l.rfind(kolm_bin + " ", 0) == 0;
    if (!kolm_child) continue;
    ++out.children;
    out.min_reads = out.min_reads < 0 ? s.reads : std::min(out.min_reads, s.reads);
  }
  auto signalled = Clock::now();
  app.Signal(sig);
  auto deadline = signalled + 10s;
  while (!watch.Alive().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (watch.Alive().empty())
    out.gone_ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  // What outlived the app is the probe's to end.
  for (pid_t p : watch.Alive()) ::kill(p, SIGKILL);
  app.Wait(10s);
  watch.Stop();
  out.leaks = watch.leaks().size();
  for (const auto& l : watch.leaks()) std::fprintf(stderr, "secret seen: %s\n", l.c_str());
  out.rounds = watch.rounds();
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto pg = kolm::testing::FixtureServer("PG");
  std::printf("connector: %s\n", pg ? "PostgreSQL with a password" : "SQLite (no PG fixture)");
  bool all_ok = true;
  for (int sig : {SIGTERM, SIGKILL}) {
    const char* name = sig == SIGTERM ? "SIGTERM" : "kill -9";
    size_t leaks = 0, children = 0, failed = 0, left = 0;
    long min_reads = -1, polls = 0;
    std::vector<double> gone;
    for (int i = 0; i < rounds; ++i) {
      Round o = One(sig, pg);
      if (!o.ok) {
        ++failed;
        std::fprintf(stderr, "%s round %d: %s\n", name, i + 1, o.why.c_str());
        continue;
      }
      leaks += o.leaks;
      children += o.children;
      polls += o.rounds;
      min_reads = min_reads < 0 ? o.min_reads : std::min(min_reads, o.min_reads);
      if (o.gone_ms < 0)
        ++left;
      else
        gone.push_back(o.gone_ms);
    }
    std::sort(gone.begin(), gone.end());
    double max_ms = gone.empty() ? -1 : gone.back();
    double median = gone.empty() ? -1 : gone[gone.size() / 2];
    std::printf(
        "%s: %d rounds (%zu failed), %zu kolm children watched, fewest command-line reads of one "
        "child %ld, %ld rounds over the tree; secrets seen %zu; children left after 10 s in %zu "
        "rounds; no child left after median %.0f ms, max %.0f ms (target 3000 ms)\n",
        name, rounds, failed, children, min_reads, polls, leaks, left, median, max_ms);
    all_ok = all_ok && failed == 0 && leaks == 0 && left == 0 && max_ms <= 3000;
  }
  std::printf("%s\n", all_ok ? "targets met" : "TARGETS MISSED");
  return all_ok ? 0 : 1;
}
