// Time from spawning `kolm-desktop --headless` to its first stdout line (the address line),
// each start with a fresh HOME, as a user's first launch would be, and the resident memory once
// the started program is idle. Two configurations: none at all, and one profile per engine
// (the fixture's servers where tests/fixtures/db_servers.sh runs, else closed ports).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kLineTimeout = std::chrono::seconds(10);
constexpr char kExpectedStart[] = "http://127.0.0.1:";

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The caller's environment without anything that would reach a display, a session bus or
// the caller's own configuration.
std::vector<std::string> ChildEnv(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool drop = false;
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "DISPLAY=", "WAYLAND_DISPLAY=",
                             "DBUS_SESSION_BUS_ADDRESS=", "KOLM_OPEN_URL="})
      if (v.rfind(name, 0) == 0) drop = true;
    if (!drop) env.push_back(std::move(v));
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  return env;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads from fd until the first line feed or the deadline; false when none came.
bool ReadFirstLine(int fd, Clock::time_point deadline, std::string* line) {
  char buf[512];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;  // the program ended or closed stdout
    line->append(buf, static_cast<size_t>(n));
    if (auto nl = line->find('\n'); nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
  }
  return false;
}

std::string Env(const std::string& name, const std::string& fallback) {
  const char* v = getenv(name.c_str());
  return v && *v ? v : fallback;
}

// One profile per engine; the SQL Server one has no fixture and points at a closed port.
std::string EngineProfiles(const fs::path& home) {
  auto server = [](const char* engine, const std::string& kind, const char* closed_port) {
    std::string k = "KOLM_TEST_" + kind + "_";
    return nlohmann::json{{"id", engine},
                          {"engine", engine},
                          {"host", "127.0.0.1"},
                          {"port", Env(k + "PORT", closed_port)},
                          {"user", Env(k + "USER", "kolm")},
                          {"password", Env(k + "PASSWORD", "")},
                          {"database", Env(k + "DATABASE", "kolm")}};
  };
  nlohmann::json profiles = {
      {"sqlite", {{"id", "sqlite"}, {"engine", "sqlite"}, {"path", (home / "a.db").string()}}},
      {"postgres", server("postgres", "PG", "1")},
      {"mysql", server("mysql", "MARIADB", "1")},
      {"mssql", server("mssql", "MSSQL", "1")},
      {"redis", server("redis", "REDIS", "1")}};
  profiles["redis"].erase("database");
  profiles["redis"].erase("user");
  return nlohmann::json{{"profiles", profiles}}.dump();
}

long ReadStatusKb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// CPU time the process used so far, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Idle: no CPU time used over half a second (the start-up work in the background is done),
// at most 15 s. The resident set then, in kB.
long IdleRssKb(pid_t pid) {
  auto until = Clock::now() + std::chrono::seconds(15);
  long long last = CpuTicks(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long long now = CpuTicks(pid);
    if (now == last) break;
    last = now;
  }
  return ReadStatusKb(pid, "VmRSS");
}

void BM_HeadlessFirstLine(benchmark::State& state) {
  const bool engines = state.range(0) == 1;
  state.SetLabel(engines ? "one profile per engine" : "empty configuration");
  double rss_kb = 0;
  for (auto _ : state) {
    // Setting up the fresh HOME is not part of the start.
    std::string home_template = (fs::temp_directory_path() / "kolm-start-XXXXXX").string();
    if (!mkdtemp(home_template.data())) {
      state.SkipWithError("mkdtemp failed");
      break;
    }
    fs::path home = home_template;
    fs::path err_path = home / "stderr.txt";
    if (engines) {
      fs::create_directories(home / "config" / "Kolm");
      std::ofstream(home / "config" / "Kolm" / "connections.json") << EngineProfiles(home);
    }
    auto env = ChildEnv(home.string());
    // KOLM_DESKTOP_BIN in the environment measures another build, e.g. the one before a change.
    std::vector<std::string> args{Env("KOLM_DESKTOP_BIN", KOLM_DESKTOP_BIN), "--headless"};
    auto argv = Pointers(args);
    auto envp = Pointers(env);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      fs::remove_all(home);
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // A file, not a pipe: nobody reads stderr while the program runs, so it must never block.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    pid_t pid = -1;
    auto start = Clock::now();
    int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    ::close(out[1]);
    posix_spawn_file_actions_destroy(&fa);
    std::string line;
    bool got = spawned == 0 && ReadFirstLine(out[0], start + kLineTimeout, &line);
    auto end = Clock::now();
    ::close(out[0]);

    int status = 0;
    if (spawned == 0) {
      if (got) rss_kb = static_cast<double>(IdleRssKb(pid));
      kill(pid, got ? SIGTERM : SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::string err = ReadFile(err_path);
    fs::remove_all(home);

    if (spawned != 0) {
      state.SkipWithError(("posix_spawn failed: " + args[0]).c_str());
      break;
    }
    if (!got || line.rfind(kExpectedStart, 0) != 0) {
      state.SkipWithError(
          ("no address line within 10 s; got \"" + line + "\"; stderr: " + err).c_str());
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not exit 0 after SIGTERM");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  // Aggregated over the repetitions like the time: the median is the figure.
  state.counters["idle_rss_MB"] = rss_kb / 1024;
}

// One start per repetition, so every figure is a cold start of its own process; the median of
// the 20 is the number to watch.
BENCHMARK(BM_HeadlessFirstLine)
    ->ArgName("engines")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
