// Drives kolm-desktop --headless from outside, as every later black-box test does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/skip.h"
#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "db_servers.h"
#include "test_hub.h"
#include "tests/support/child_watch.h"
#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"
#include "tunnel_hub.h"

extern char** environ;

namespace kolm {
namespace {

// kolm-desktop --headless with its own HOME, no display and no session bus.
class Headless {
 public:
  // prefix runs in front of the program and must exec it (setpriv, prlimit).
  // program is the binary to start, the built one unless a test copied it elsewhere; with_bus
  // keeps the caller's session bus.
  Headless(const std::string& home, std::vector<std::string> extra,
           std::vector<std::string> prefix = {}, const std::string& program = KOLM_DESKTOP_BIN,
           bool with_bus = false) {
    std::vector<std::string> args = prefix;
    args.push_back(program);
    args.push_back("--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop :
           {"HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=",
            "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "KOLM_OPEN_URL="})
        if (v.rfind(drop, 0) == 0 && !(with_bus && v.rfind("DBUS_", 0) == 0)) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    // A runtime folder of its own, where the program leaves its address.
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Headless() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first stdout line, waiting at most one step.
  std::string FirstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + testing::kStepLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // A field of /proc/PID/status in kB.
  long StatusKb(const char* field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    std::string key = std::string(field) + ":";
    while (std::getline(f, line))
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
  }
  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends the signal and returns the exit status (-1 when it did not end normally).
  int Stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Stderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    fcntl(err_, F_SETFL, O_NONBLOCK);
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The hub asks for the session cookie "sid=jar", which the returned cookie file holds.
std::string SessionJar(testing::TestHub& hub, const testing::TempHome& home) {
  hub.WithModel([](testing::TestHub::Model& m) { m.require_cookie = "sid=jar"; });
  std::string jar = home.root() + "/cookies.txt";
  std::ofstream(jar) << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tjar\n";
  return jar;
}

struct Address {
  int port = 0;
  std::string token;
};

// A client of the program's local server that waits as long as a loaded machine needs; the
// library's own read limit is five seconds.
struct LocalClient : httplib::Client {
  explicit LocalClient(int port) : httplib::Client("127.0.0.1", port) {
    auto limit = std::chrono::duration_cast<std::chrono::seconds>(testing::kStepLimit).count();
    set_connection_timeout(limit);
    set_read_timeout(limit);
    set_write_timeout(limit);
  }
};

Address Parse(const std::string& line) {
  std::smatch m;
  static const std::regex kForm(
      R"(^http://127\.0\.0\.1:([0-9]+)/settings\.html\?section=overview&token=([0-9a-f]{32})$)");
  if (!std::regex_match(line, m, kForm)) return {};
  return {std::stoi(m[1]), m[2]};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HeadlessTest, PrintsTheSettingsAddressServesAndEndsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempHome home;
    Headless app(home.root(), {});
    std::string line = app.FirstLine();
    Address a = Parse(line);
    ASSERT_GT(a.port, 0) << "first line: " << line;
    LocalClient c(a.port);
    auto page = c.Get("/settings.html?section=overview&token=" + a.token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto state = c.Get("/api/state", {{"X-Kolm-Token", a.token}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(c.Get("/api/state")->status, 401);
    // The address for the user's other programs, and --settings-url reading it.
    const std::string address = home.root() + "/run/kolm-desktop/settings-url";
    EXPECT_EQ(ReadAll(address), line + "\n");
    EXPECT_EQ(testing::FileMode(address), 0600);
    EXPECT_EQ(testing::FileMode(home.root() + "/run/kolm-desktop"), 0700);
    {
      testing::KolmProcess ask(KOLM_DESKTOP_BIN, {"--settings-url"},
                               {"XDG_RUNTIME_DIR=" + home.root() + "/run"});
      EXPECT_EQ(ask.Wait(testing::kStepLimit), 0) << ask.err();
      EXPECT_EQ(ask.out(), line + "\n");
    }
    EXPECT_EQ(app.Stop(sig), 0);
    EXPECT_EQ(testing::FileMode(address), -1) << "the address goes with the agent";
    // No Secret Service here: exactly one notice.
    std::string err = app.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(HeadlessTest, EndpointIsNormalisedSavedAndReported) {
  testing::TempHome home;
  Headless app(home.root(), {"--endpoint", "Kolm.Example:443/"});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  Json state = Json::parse(c.Get("/api/state", auth)->body);
  EXPECT_EQ(state["endpoint"], "https://kolm.example");
  EXPECT_EQ(state["sandbox"]["hubUrl"], "https://kolm.example");
  Json instances = Json::parse(c.Get("/api/instances", auth)->body);
  EXPECT_EQ(instances, Json::parse(R"({"endpoint":"https://kolm.example",
                                      "instances":["https://kolm.example"],"sidebar":false})"));
  std::string desktop;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto f = ReadWholeFile(home.config_dir() + "/desktop.json");
    desktop = f.ok() ? f->contents : "";
    return desktop.find("\"endpoint\": \"https://kolm.example\"") != std::string::npos;
  })) << "desktop.json: "
      << desktop;

  // The hooks a window would lend are absent.
  struct Case {
    const char* path;
    int status;
    const char* error;
  } cases[] = {
      {"/api/pick", 400, "die Dateiauswahl ist nicht verfügbar"},
      {"/api/notify/test", 503, "Das Hauptfenster ist noch nicht bereit."},
  };
  for (const auto& k : cases) {
    auto r = c.Post(k.path, auth, "{}", "application/json");
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(Json::parse(r->body)["error"], k.error) << k.path;
  }
  auto switched =
      c.Post("/api/instances", auth, R"({"action":"add","url":"b.example"})", "application/json");
  EXPECT_EQ(Json::parse(switched->body)["instances"].size(), 2u);
  EXPECT_EQ(Json::parse(c.Post("/api/close", auth, "", "application/json")->body)["ok"], true);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

TEST(HeadlessTest, CookieJarReachesTheHub) {
  testing::TempHome home;
  testing::TestHub hub;
  hub.ServeModel();
  hub.WithModel([](testing::TestHub::Model& m) {
    m.require_cookie = "sid=jar";
    m.spaces = {{{"id", "s1"}, {"name", "Ablage"}}};
  });
  std::string jar = home.root() + "/cookies.txt";
  std::ofstream(jar) << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tjar\n"
                     << "other.example\tFALSE\t/\tFALSE\t0\tforeign\t1\n";
  Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  auto r = c.Post("/api/spaces", {{"X-Kolm-Token", a.token}}, "", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["spaces"], Json::parse(R"([{"id":"s1","name":"Ablage"}])"));
  auto asked = hub.RequestsTo("/api/trpc/space.mySpaces");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Header("Cookie"), "sid=jar");

  // The jar is read anew: without the cookie the hub is not signed in.
  std::ofstream(jar, std::ios::trunc) << "# empty\n";
  r = c.Post("/api/spaces", {{"X-Kolm-Token", a.token}}, "", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["error"], "Bitte zuerst in KOLM AI anmelden.");
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

TEST(HeadlessTest, BadInputNeverStopsTheServer) {
  testing::TempHome home;
  Headless app(home.root(), {});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  for (const char* path : {"/api/shortcut", "/api/launch", "/api/notify", "/api/webmenus",
                           "/api/instances", "/api/pick", "/api/close", "/api/state",
                           "/api/databases/connect", "/api/databases/disconnect"}) {
    for (const std::string& body :
         {std::string(""), std::string("{"), std::string("[[[[[[[[[["),
          std::string("{\"enabled\":[],\"key\":{}}"), std::string(3 << 20, '{')}) {
      auto r = c.Post(path, auth, body, "application/json");
      ASSERT_TRUE(r) << path;
      EXPECT_LT(r->status, 500) << path;
    }
  }
  EXPECT_EQ(c.Get("/api/state", auth)->status, 200);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

TEST(HeadlessTest, UnreadableStateFileIsKeptAside) {
  testing::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json") << "{\"profiles\": oops";
  Headless app(home.root(), {});
  ASSERT_GT(Parse(app.FirstLine()).port, 0);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
  // The first start wrote the start-at-login choice; the old bytes are still there beside it.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(home.config_dir())) {
    if (e.path().filename().string().rfind("connections.json.unreadable-", 0) == 0)
      kept = ReadWholeFile(e.path().string())->contents == "{\"profiles\": oops";
  }
  EXPECT_TRUE(kept);
  EXPECT_NE(ReadWholeFile(home.config_dir() + "/connections.json")->contents.find("launchChosen"),
            std::string::npos);
}

// Temporary files of both settings files in the folder.
int TempFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".connections-", 0) == 0 || name.rfind(".desktop-", 0) == 0) ++n;
  }
  return n;
}

TEST(HeadlessTest, KilledWritesLeaveWholeFilesAndTheNextStartSweepsTheirTemporaries) {
  testing::TempHome home;
  std::mt19937 rng(std::random_device{}());
  int left_over = 0;
  for (int round = 0; round < 20; ++round) {
    Headless app(home.root(), {});
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0) << "round " << round << ": " << app.Stderr();
    // The start swept what the previous round's kill left.
    EXPECT_EQ(TempFiles(home.config_dir()), 0) << "round " << round;

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        LocalClient c(a.port);
        httplib::Headers auth{{"X-Kolm-Token", a.token}};
        for (int i = 0; !stop; ++i) {
          bool on = i % 2 == 0;
          std::string flag = on ? "true" : "false";
          // Two writers change connections.json, two desktop.json.
          auto r =
              w < 2
                  ? c.Post("/api/notify", auth, "{\"enabled\":" + flag + "}", "application/json")
                  : c.Post("/api/instances", auth,
                           "{\"action\":\"sidebar\",\"enabled\":" + flag + "}", "application/json");
          if (!r) break;  // killed
        }
      });
    }
    // The kill lands at a random moment among the writes: that is what is under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    app.Kill();
    stop = true;
    for (auto& t : writers) t.join();

    left_over += TempFiles(home.config_dir());
    for (const char* name : {"connections.json", "desktop.json"}) {
      auto f = ReadWholeFile(home.config_dir() + "/" + name);
      ASSERT_TRUE(f.ok()) << name;
      if (f->missing) continue;  // killed before its first write
      EXPECT_FALSE(Json::parse(f->contents, nullptr, false).is_discarded())
          << "round " << round << ", " << name << ": " << f->contents;
    }
  }
  ::testing::Test::RecordProperty("temporaries_left_by_kills", left_over);

  Headless app(home.root(), {});
  ASSERT_GT(Parse(app.FirstLine()).port, 0);
  EXPECT_EQ(TempFiles(home.config_dir()), 0);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

TEST(HeadlessTest, EveryChangeShowsInTheNextStateAnswer) {
  testing::TempHome home;
  Headless app(home.root(), {"--endpoint", "a.example"});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  auto state = [&] { return Json::parse(c.Get("/api/state", auth)->body); };
  auto post = [&](const char* path, const char* body) {
    return c.Post(path, auth, body, "application/json")->status;
  };
  EXPECT_EQ(state()["endpoint"], "https://a.example");

  ASSERT_EQ(post("/api/shortcut", R"({"key":"k","cmd":true,"alt":true})"), 200);
  EXPECT_EQ(state()["shortcut"]["label"], "Strg+Alt+K");
  ASSERT_EQ(post("/api/notify", R"({"enabled":false})"), 200);
  EXPECT_EQ(state()["notify"], false);
  ASSERT_EQ(post("/api/instances", R"({"action":"add","url":"b.example"})"), 200);
  ASSERT_EQ(post("/api/instances", R"({"action":"switch","url":"https://b.example"})"), 200);
  EXPECT_EQ(state()["endpoint"], "https://b.example");

  // Edited behind the program's back, once in place and once replaced by another file.
  std::string desktop = home.config_dir() + "/desktop.json";
  std::ofstream(desktop) << R"({"endpoint": "https://c.example", "sidebar": false})"
                         << "\n";
  Json edited = state();
  EXPECT_EQ(edited["endpoint"], "https://c.example");
  EXPECT_EQ(edited["sandbox"]["hubUrl"], "https://c.example");
  std::ofstream(desktop + ".new") << R"({"endpoint": "https://d.example", "sidebar": false})";
  std::filesystem::rename(desktop + ".new", desktop);
  EXPECT_EQ(state()["endpoint"], "https://d.example");
  std::filesystem::remove(desktop);
  EXPECT_EQ(state()["endpoint"], "");
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// Saved profiles are tested again after a start, in the background: a profile behind a port that
// accepts and never answers does not hold up the first state answer.
TEST(HeadlessTest, SavedProfilesAreTestedAgainInTheBackground) {
  testing::TempHome home;
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  Json file = {{"profiles",
                {{"a", {{"id", "a"}, {"engine", "sqlite"}, {"path", home.root() + "/a.db"}}},
                 {"b",
                  {{"id", "b"},
                   {"engine", "postgres"},
                   {"host", "127.0.0.1"},
                   {"port", std::to_string(ntohs(addr.sin_port))}}}}}};
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json") << file.dump();

  Headless app(home.root(), {});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  auto first = c.Get("/api/state", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(first->body)["profiles"]["b"]["state"], "idle")
      << "the silent port is still being waited for";
  Json a_profile;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto r = c.Get("/api/state", auth);
    a_profile = r ? Json::parse(r->body)["profiles"]["a"] : Json();
    return a_profile.is_object() && a_profile["state"] == "ok";
  })) << "profile a: "
      << a_profile.dump();
  EXPECT_EQ(app.Stop(SIGTERM), 0);
  ::close(silent);
}

// The libraries the program loads only on use (the engines' clients, libcurl, libcups, and
// without a session bus libsecret and GLib), whichever it maps.
std::vector<std::string> MappedOnUseLibraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  for (const char* lib :
       {"libpq.so", "libmariadb.so", "libsybdb.so", "libhiredis.so", "libsqlite3.so", "libcurl.so",
        "libcups.so", "libsecret-1.so", "libglib-2.0.so"})
    if (maps.find(std::string("/") + lib) != std::string::npos) found.push_back(lib);
  return found;
}

Json ProfilesOf(LocalClient& c, const httplib::Headers& auth) {
  auto r = c.Get("/api/state", auth);
  return r ? Json::parse(r->body)["profiles"] : Json();
}

// An empty configuration maps none of those libraries; with one profile per engine, each engine's
// module is loaded when its profile is tested and connects to the real server as a linked
// driver would. SQL Server has no fixture: its closed port fails in the driver, after the load.
TEST(HeadlessTest, EnginesAreLoadedWhenAProfileNeedsThem) {
  KOLM_NEED_DB_SERVER(pg, "PG");
  KOLM_NEED_DB_SERVER(maria, "MARIADB");
  KOLM_NEED_DB_SERVER(redis, "REDIS");
  {
    testing::TempHome empty;
    Headless app(empty.root(), {});
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    LocalClient c(a.port);
    ASSERT_TRUE(c.Get("/api/state", {{"X-Kolm-Token", a.token}}));
    EXPECT_EQ(MappedOnUseLibraries(app.pid()), std::vector<std::string>());
    EXPECT_EQ(app.Stop(SIGTERM), 0);
  }

  testing::TempHome home;
  auto server = [](const char* engine, const testing::DbServer& s) {
    return Json{{"id", engine},          {"engine", engine}, {"host", s.host},
                {"port", s.port},        {"user", s.user},   {"password", s.password},
                {"database", s.database}};
  };
  Json redis_profile = {{"id", "redis"},
                        {"engine", "redis"},
                        {"host", redis.host},
                        {"port", redis.port},
                        {"password", redis.password}};
  Json file = {
      {"profiles",
       {{"sqlite", {{"id", "sqlite"}, {"engine", "sqlite"}, {"path", home.root() + "/a.db"}}},
        {"postgres", server("postgres", pg)},
        {"mysql", server("mysql", maria)},
        {"mssql", server("mssql", testing::DbServer{"127.0.0.1", "1", "sa", "x", "master"})},
        {"redis", redis_profile}}}};
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json") << file.dump();

  Headless app(home.root(), {});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  Json profiles;
  EXPECT_TRUE(testing::WaitUntil([&] {
    profiles = ProfilesOf(c, auth);
    for (const char* id : {"sqlite", "postgres", "mysql", "mssql", "redis"})
      if (!profiles.contains(id) || profiles[id]["state"] == "idle") return false;
    return true;
  })) << profiles.dump();
  for (const char* id : {"sqlite", "postgres", "mysql", "redis"})
    EXPECT_EQ(profiles[id]["state"], "ok") << id << ": " << profiles[id].dump();
  EXPECT_EQ(profiles["mssql"]["state"], "failed");
  EXPECT_EQ(profiles["mssql"]["detail"].get<std::string>().find("Modul"), std::string::npos)
      << profiles["mssql"].dump();
  for (const char* lib :
       {"libpq.so", "libmariadb.so", "libsybdb.so", "libhiredis.so", "libsqlite3.so"}) {
    auto mapped = MappedOnUseLibraries(app.pid());
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), lib), mapped.end()) << lib;
  }
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// With a session bus the Secret Service is the store, through its module; the test command's
// session has an unlocked keyring (by hand without a bus the test is skipped).
TEST(HeadlessTest, SecretServiceModuleIsLoadedWithASessionBus) {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus: run under dbus-run-session";
  testing::TempHome home;
  Headless app(home.root(), {}, {}, KOLM_DESKTOP_BIN, /*with_bus=*/true);
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  ASSERT_TRUE(c.Get("/api/state", {{"X-Kolm-Token", a.token}}));
  std::ifstream in("/proc/" + std::to_string(app.pid()) + "/maps");
  std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(maps.find("/libkolm_secrets.so"), std::string::npos);
  EXPECT_NE(maps.find("/libsecret-1.so"), std::string::npos);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
  EXPECT_EQ(app.Stderr().find("Schlüsselbund nicht erreichbar"), std::string::npos) << app.Stderr();
}

// A program without its engine modules still starts; a profile of a missing engine fails with
// the module's German error as its detail, and asking again answers the same.
TEST(HeadlessTest, MissingEngineModuleIsTheProfilesError) {
  testing::TempHome home;
  // The program alone in a folder of its own, where neither beside it nor in ../libexec is a
  // module: a hard link where the file system allows one, else a copy.
  std::string lone = home.root() + "/bin/kolm-desktop";
  std::filesystem::create_directories(home.root() + "/bin");
  if (::link(KOLM_DESKTOP_BIN, lone.c_str()) != 0)
    std::filesystem::copy_file(KOLM_DESKTOP_BIN, lone);
  // PostgreSQL's settings are checked by its library, so its module is needed before a dial.
  struct Case {
    const char* id;
    Json profile;
    std::string detail;
  } cases[] = {
      {"a",
       {{"id", "a"}, {"engine", "sqlite"}, {"path", home.root() + "/a.db"}},
       "keine Verbindung: das Modul für SQLite fehlt: "},
      {"b",
       {{"id", "b"}, {"engine", "postgres"}, {"host", "127.0.0.1"}, {"port", "1"}},
       "keine Verbindung: das Modul für PostgreSQL fehlt: "},
  };
  Json saved;
  for (const Case& k : cases) saved[k.id] = k.profile;
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json") << Json{{"profiles", saved}}.dump();

  Headless app(home.root(), {}, {}, lone);
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    Json profile;
    EXPECT_TRUE(testing::WaitUntil([&] {
      profile = ProfilesOf(c, auth)[k.id];
      return profile.is_object() && profile["state"] == "failed";
    })) << profile.dump();
    EXPECT_EQ(profile["detail"].get<std::string>().rfind(k.detail, 0), 0u) << profile.dump();
    auto again = c.Post("/api/databases/connect", auth, k.profile.dump(), "application/json");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find(k.detail), std::string::npos) << again->body;
  }
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// The app starts a real kolm tunnel against the test hub and shows the address kolm printed.
TEST(HeadlessTest, StartedTunnelShowsTheAddressKolmPrinted) {
  testing::TempHome home;
  testing::TestHub::Options options;
  options.tunnels = true;
  testing::TestHub hub(options);
  hub.ServeModel();
  std::string jar = SessionJar(hub, home);
  ::setenv("KOLM_CLI_BIN", KOLM_BIN, 1);
  Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
  ::unsetenv("KOLM_CLI_BIN");
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  std::string port = std::to_string(testing::ClosedPort());
  auto r = c.Post("/api/tunnel/start", auth,
                  R"({"id":"","name":"Web","mode":"expose","public":true,"port":")" + port +
                      R"(","tunnelId":""})",
                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto id = hub.tunnels().WaitForTunnel("", testing::kStepLimit);
  ASSERT_TRUE(id) << app.Stderr();
  Json tunnel;
  auto first_tunnel = [&] {
    auto state = c.Get("/api/state", auth);
    tunnel = state ? Json::parse(state->body)["tunnels"][0] : Json();
    return tunnel.is_object();
  };
  ASSERT_TRUE(testing::WaitUntil([&] {
    return first_tunnel() && !tunnel["url"].get<std::string>().empty();
  })) << "the tunnel's address: "
      << tunnel.dump();
  EXPECT_EQ(tunnel["url"], testing::TunnelHub::PublicUrl(*id)) << tunnel.dump();
  EXPECT_EQ(tunnel["state"], "ok");
  EXPECT_EQ(tunnel["detail"], tunnel["url"]);
  // The key the app provisioned opened the tunnel; it never shows in the log.
  ASSERT_FALSE(hub.ModelCopy().keys.empty());
  EXPECT_EQ(tunnel["log"].get<std::string>().find(hub.ModelCopy().keys.back().key),
            std::string::npos);

  r = c.Post("/api/tunnel/stop", auth, DumpCompact(Json{{"id", tunnel["id"]}}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(testing::WaitUntil([&] { return first_tunnel() && !tunnel["running"].get<bool>(); }))
      << "the tunnel's end: " << tunnel.dump();
  // Ended by the terminate signal with status 0: a clean stop.
  EXPECT_EQ(tunnel["state"], "idle") << tunnel.dump();
  EXPECT_EQ(tunnel["label"], "Nicht gestartet");
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// Linking a SQLite profile starts the real kolm connector: it registers at the hub's gateway with
// the key the app created, answers a query there, and the snapshot shows " · MCP aktiv".
TEST(HeadlessTest, SqliteProfileStartsARealConnectorThatAnswersTheHub) {
  testing::TempHome home;
  testing::TestHub hub;
  hub.ServeModel();
  std::string jar = SessionJar(hub, home);
  // The model hands out "key-1" as the first key.
  testing::McpGateway gateway("key-1");
  gateway.ServeOn(hub);
  std::string db = home.root() + "/kunden.db";
  setenv("KOLM_CLI_BIN", KOLM_BIN, 1);
  Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
  unsetenv("KOLM_CLI_BIN");
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient c(a.port);
  c.set_read_timeout(60);  // the connect answers after the connector's start
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  Json profile = {{"id", "kunden"}, {"engine", "sqlite"}, {"name", "Kunden"}, {"path", db}};
  auto r = c.Post("/api/databases/connect", auth, profile.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json answer = Json::parse(r->body);
  Json p = answer["profiles"]["kunden"];
  EXPECT_EQ(p["state"], "ok") << p;
  EXPECT_EQ(p["detail"], answer["detail"].get<std::string>() + " · MCP aktiv") << p;

  auto reg = gateway.WaitForRegister(1, testing::kStepLimit);
  ASSERT_TRUE(reg) << "the connector never registered";
  EXPECT_EQ((*reg)["name"], "sqlite-connector");
  EXPECT_EQ((*reg)["serverKey"], "sqlite-connector:" + db);
  auto q = gateway.Request(
      "tools/call", {{"name", "query"}, {"arguments", {{"sql", "SELECT sqlite_version() AS v"}}}},
      testing::kStepLimit);
  ASSERT_TRUE(q);
  Json rows = Json::parse(q->message["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(rows["columns"], Json::array({"v"}));
  EXPECT_EQ(rows["rowCount"], 1);

  // Disconnecting kills the connector; the app does not report its end.
  r = c.Post("/api/databases/disconnect", auth, R"({"engine":"kunden"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["profiles"]["kunden"]["state"], "idle");
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// Without a Secret Service the hub key is kept in the user's secrets file, so a restart brings
// the connector back with it; with that file gone the start-up makes a key from the session, as
// a connect request would. Either way the profile is at "MCP aktiv" again without the user.
TEST(HeadlessTest, ConnectorsComeBackAfterARestartWithoutASecretService) {
  testing::TempHome home;
  testing::TestHub hub;
  hub.ServeModel();
  std::string jar = SessionJar(hub, home);
  hub.ServeMcpGateway();
  const std::string secrets = home.state_dir() + "/secrets.json";
  std::vector<std::string> args = {"--endpoint", hub.url(), "--cookie-jar", jar};
  setenv("KOLM_CLI_BIN", KOLM_BIN, 1);
  struct Unset {
    ~Unset() { unsetenv("KOLM_CLI_BIN"); }
  } unset;
  {
    Headless app(home.root(), args);
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    LocalClient c(a.port);
    Json profile = {{"id", "kunden"}, {"engine", "sqlite"}, {"path", home.root() + "/kunden.db"}};
    auto r = c.Post("/api/databases/connect", {{"X-Kolm-Token", a.token}}, profile.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(Json::parse(r->body)["profiles"]["kunden"]["detail"].get<std::string>().find(
                  " · MCP aktiv"),
              std::string::npos);
    EXPECT_EQ(app.Stop(SIGTERM), 0);
    std::string err = app.Stderr();
    EXPECT_NE(
        err.find("Schlüsselbund nicht erreichbar (keine D-Bus-Sitzung): Geheimnisse werden in " +
                 secrets + " gespeichert, nur für diesen Benutzer lesbar.\n"),
        std::string::npos)
        << err;
  }
  const std::string key = hub.ModelCopy().keys.at(0).key;
  EXPECT_NE(ReadAll(secrets).find(key), std::string::npos);
  EXPECT_EQ(ReadAll(home.config_dir() + "/connections.json").find(key), std::string::npos);

  struct Case {
    const char* name;
    bool drop_secrets;
    size_t keys_made;
  } cases[] = {{"the key from the secrets file", false, 1},
               {"a new key from the session", true, 2}};
  auto keys_made = [&] {
    size_t n = 0;
    for (const auto& req : hub.Requests()) n += req.path == "/api/trpc/space.api.createApiKey";
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop_secrets) std::filesystem::remove(secrets);
    Headless app(home.root(), args);
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    LocalClient client(a.port);
    httplib::Headers auth{{"X-Kolm-Token", a.token}};
    Json p;
    EXPECT_TRUE(testing::WaitUntil([&] {
      p = ProfilesOf(client, auth)["kunden"];
      return p.is_object() &&
             p["detail"].get<std::string>().find(" · MCP aktiv") != std::string::npos;
    })) << p;
    EXPECT_EQ(p["state"], "ok") << p;
    EXPECT_EQ(keys_made(), c.keys_made);
    EXPECT_EQ(app.Stop(SIGTERM), 0);
  }
}

std::string Pkcs1Key() {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  return pem;
}

// Connector, tunnel, sandbox and extension packer, watched from their first moment as any local
// user could: no command line ever holds the hub key or the database password, no child holds a
// socket of the app, and none outlives the application, whether it ends by SIGTERM or kill -9.
TEST(HeadlessTest, ChildrenNeverShowSecretsAndEndWithTheApplication) {
  auto pg = testing::FixtureServer("PG");
  if (!pg && testing::FixtureRequired())
    FAIL() << "the PG server of tests/fixtures/db_servers.sh is not running";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "kill -9");
    testing::TempHome home;
    testing::TestHub::Options options;
    options.tunnels = true;
    testing::TestHub hub(options);
    hub.ServeModel();
    std::string jar = SessionJar(hub, home);
    // The model hands out "key-1" as the first key.
    testing::McpGateway gateway("key-1");
    gateway.ServeOn(hub);
    // The extension's key as other tools write it: PKCS #1, which the browser's packer refuses.
    std::string key_file = home.root() + "/config/Kolm/browser-extension-key.pem";
    std::filesystem::create_directories(home.root() + "/config/Kolm");
    std::ofstream(key_file) << Pkcs1Key();
    ::chmod(key_file.c_str(), 0600);
    std::string pkcs1 = ReadAll(key_file);
    ::setenv("KOLM_CLI_BIN", KOLM_BIN, 1);
    Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
    ::unsetenv("KOLM_CLI_BIN");
    testing::ChildWatch watch(app.pid(), {"key-1", pg ? pg->password : std::string()});
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    LocalClient c(a.port);
    httplib::Headers auth{{"X-Kolm-Token", a.token}};

    Json profile = {{"id", "kunden"}, {"engine", "sqlite"}, {"path", home.root() + "/kunden.db"}};
    if (pg)
      profile = {{"id", "kunden"},           {"engine", "postgres"}, {"host", pg->host},
                 {"port", pg->port},         {"user", pg->user},     {"password", pg->password},
                 {"database", pg->database}, {"sslMode", "disable"}};
    auto r = c.Post("/api/databases/connect", auth, profile.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_NE(
        Json::parse(r->body)["profiles"]["kunden"]["detail"].get<std::string>().find("MCP aktiv"),
        std::string::npos)
        << r->body;
    std::string port = std::to_string(testing::ClosedPort());
    r = c.Post("/api/tunnel/start", auth,
               R"({"id":"","name":"Web","mode":"expose","public":true,"port":")" + port +
                   R"(","tunnelId":""})",
               "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    r = c.Post("/api/sandbox/start", auth, R"({"mode":"","workspace":""})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(hub.tunnels().WaitForTunnel("", testing::kStepLimit)) << app.Stderr();
    ASSERT_TRUE(gateway.WaitForRegister(2, testing::kStepLimit)) << "connector and sandbox";
    // The real packer runs while this request's connection, the database sessions and the
    // children's pipes are open in the app.
    r = c.Post("/api/extension/install", auth, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(ReadAll(key_file), pkcs1) << "the key file stays as it was";

    // The watch saw each of the three while it ran as kolm.
    int connectors = 0, tunnels = 0, sandboxes = 0;
    std::string all;
    for (const auto& seen : watch.seen()) {
      bool connector = false, tunnel = false, sandbox = false;
      for (const auto& line : seen.cmdlines) {
        all += line + "\n";
        if (line.rfind(KOLM_BIN, 0) != 0) continue;
        connector |= line.find(" --secrets-fd 3 --url ") != std::string::npos;
        tunnel |= line.find(" tunnel expose ") != std::string::npos;
        sandbox |= line.find(" sandbox ") != std::string::npos;
      }
      connectors += connector;
      tunnels += tunnel;
      sandboxes += sandbox;
    }
    // The sandbox's own children show its command line until they exec.
    EXPECT_NE(all.find(" --pack-extension="), std::string::npos) << "the packer was watched";
    EXPECT_EQ(connectors, 1) << all;
    EXPECT_EQ(tunnels, 1) << all;
    EXPECT_GE(sandboxes, 1) << all;
    std::vector<pid_t> kids = testing::ChildWatch::Descendants(app.pid());
    EXPECT_GE(kids.size(), 3u);

    if (sig == SIGTERM)
      EXPECT_EQ(app.Stop(SIGTERM), 0);
    else
      app.Kill();
    EXPECT_TRUE(testing::WaitUntil([&] { return watch.Alive().empty(); }))
        << watch.Alive().size() << " children outlived the application";
    watch.Stop();
    EXPECT_EQ(watch.leaks(), std::vector<std::string>()) << "secrets on a command line";
    EXPECT_EQ(watch.shared_sockets(), std::vector<std::string>()) << "the app's sockets in a child";
  }
}

// A connection to the program that has not finished a request.
class Unfinished {
 public:
  Unfinished(int port, const std::string& sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (!sent.empty()) (void)::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL);
  }
  ~Unfinished() {
    if (fd_ >= 0) ::close(fd_);
  }
  Unfinished(Unfinished&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // True once the program has closed it (or it never opened).
  bool Closed() {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return false;  // an answer to a request it never finished would be a fault too
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_ = -1;
};

// Raises this process's own soft descriptor limit; false when the hard one is too low.
bool RoomForDescriptors(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  if (lim.rlim_cur >= n) return true;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Whether user nobody may run the program where it was built.
bool NobodyCanRunTheProgram() {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    _exit(access(KOLM_DESKTOP_BIN, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HeadlessTest, UnfinishedConnectionsNeverLockTheTokenOutAndEndByThemselves) {
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    bool as_nobody;
    int idle, slow;
  } cases[] = {
      {"more connections than the cap", {}, false, 700, 700},
      {"a soft limit of 1,024 descriptors",
       {"/usr/bin/prlimit", "--nofile=1024:1024", "--"},
       false,
       0,
       1100},
      // Threads count against the user's process limit; nobody runs nothing else here.
      {"a process limit of 150",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
        "--nproc=150:150", "--"},
       true,
       150,
       150},
  };
  ASSERT_TRUE(RoomForDescriptors(1700)) << "the test needs 1,700 descriptors of its own";
  // A build under a home only its owner may enter (a clone in /root) is out of nobody's reach:
  // then nobody runs a copy of the program from a folder open to all.
  std::string nobodys_program = KOLM_DESKTOP_BIN;
  std::string copy_dir;
  struct RemoveCopy {
    const std::string& dir;
    ~RemoveCopy() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } remove_copy{copy_dir};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && geteuid() != 0) {
      const char* why = "needs root to run the program as user nobody";
      if (kolm::testing::OnCi())
        ADD_FAILURE() << "CI=true: " << why;
      else
        std::printf("skipped \"%s\": %s\n", c.name, why);
      continue;
    }
    if (c.as_nobody && copy_dir.empty() && !NobodyCanRunTheProgram()) {
      char dir[] = "/tmp/kolm-nobody-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      copy_dir = dir;
      ASSERT_EQ(::chmod(dir, 0755), 0);
      nobodys_program = copy_dir + "/kolm-desktop";
      std::filesystem::copy_file(KOLM_DESKTOP_BIN, nobodys_program);
      ASSERT_EQ(::chmod(nobodys_program.c_str(), 0755), 0);
    }
    testing::TempHome home;
    if (c.as_nobody) {
      ASSERT_EQ(::chown(home.root().c_str(), 65534, 65534), 0);
      for (const auto& e : std::filesystem::recursive_directory_iterator(home.root()))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    Headless app(home.root(), {}, c.prefix, c.as_nobody ? nobodys_program : KOLM_DESKTOP_BIN);
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0) << app.Stderr();
    std::string head =
        "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
    std::vector<Unfinished> open;
    for (int i = 0; i < c.idle + c.slow; ++i) open.emplace_back(a.port, i < c.idle ? "" : head);
    LocalClient client(a.port);
    auto r = client.Get("/api/state", {{"X-Kolm-Token", a.token}});
    ASSERT_TRUE(r) << "no answer beside " << open.size() << " unfinished connections";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(testing::WaitUntil([&] {
      return std::all_of(open.begin(), open.end(), [](Unfinished& u) { return u.Closed(); });
    })) << "unfinished connections are closed by a time-out";
    EXPECT_TRUE(app.Running()) << app.Stderr();
    EXPECT_EQ(client.Get("/api/state", {{"X-Kolm-Token", a.token}})->status, 200);
  }
}

TEST(HeadlessTest, HalfAGigabyteOfHeadersIsRefusedEarlyAndCostsNoMemory) {
  testing::TempHome home;
  Headless app(home.root(), {});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  long rss_before = app.StatusKb("VmRSS");
  long hwm_before = app.StatusKb("VmHWM");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  std::string lines;
  for (int i = 0; i < 16; ++i) lines += "X-Pad: " + std::string(4087, 'a') + "\r\n";
  size_t sent = 0;
  // Sends until the answer arrives, the program closes, or all of it is out.
  while (sent < (size_t{512} << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) break;
    ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_LT(sent, size_t{16} << 20) << "refused long before the end";
  long hwm_after = app.StatusKb("VmHWM");
  EXPECT_LE(hwm_after, std::max(hwm_before, rss_before + 16 * 1024))
      << "peak resident size before " << hwm_before << " kB, RSS before " << rss_before << " kB";
  LocalClient client(a.port);
  EXPECT_EQ(client.Get("/api/state", {{"X-Kolm-Token", a.token}})->status, 200);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// The command line is checked before anything starts: help and version need no display, a wrong
// option ends with the usage line and status 2, and a window without a display names the
// variables GDK read and the way out.
// A settings file that cannot be read is kept whole, moved aside, and named with the reason and
// its line on standard error and in the state until the user dismisses the notice.
TEST(HeadlessTest, UnreadableSettingsAreNamedUntilDismissed) {
  struct Case {
    std::string contents, reason;
  } cases[] = {
      {"{\n  \"folders\": [\n    {\"id\": \"f", "ist kein gültiges JSON (Zeile 3)"},
      {std::string("{\"notify\": true,\n\0\0\0", 20), "ist kein gültiges JSON (Zeile 2)"},
      {"[]\n", "enthält kein Objekt (Zeile 1)"},
      {"{\n  \"shortcut\": {\"key\": \"j\"},\n  \"webMenusOff\": \"ja\"\n}\n",
       "ist unlesbar: webMenusOff ist kein Wahrheitswert (Zeile 3)"},
      {"{\n  \"folders\": [\n    {\"id\": \"a\", \"enabled\": true},\n    {\"id\": \"b\",\n"
       "     \"enabled\": 1}\n  ]\n}\n",
       "ist unlesbar: enabled ist kein Wahrheitswert (Zeile 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::TempHome home;
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() + "/connections.json", std::ios::binary) << c.contents;
    Headless app(home.root(), {});
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    std::string err = app.Stderr();
    EXPECT_NE(err.find("connections.json " + c.reason), std::string::npos) << err;
    LocalClient client(a.port);
    httplib::Headers auth{{"X-Kolm-Token", a.token}};
    Json state = Json::parse(client.Get("/api/state", auth)->body);
    ASSERT_TRUE(state.contains("settingsFile")) << state.dump();
    const Json& notice = state["settingsFile"];
    EXPECT_EQ(notice["file"], "connections.json");
    std::string aside = notice["keptAside"];
    EXPECT_EQ(aside.rfind(home.config_dir() + "/connections.json.unreadable-", 0), 0u) << aside;
    EXPECT_EQ(ReadWholeFile(aside)->contents, c.contents) << "kept whole";
    EXPECT_NE(err.find(aside), std::string::npos) << err;
    EXPECT_NE(notice["message"].get<std::string>().find(c.reason), std::string::npos);
    auto r = client.Post("/api/settingsfile/dismiss", auth, "", "application/json");
    ASSERT_EQ(r->status, 200);
    EXPECT_FALSE(Json::parse(r->body).contains("settingsFile"));
    EXPECT_FALSE(Json::parse(client.Get("/api/state", auth)->body).contains("settingsFile"));
    EXPECT_EQ(app.Stop(SIGTERM), 0);
  }
}

// A settings folder or file someone else controls is neither read nor written: a planted
// connections.json naming the user's documents must not have them uploaded and deleted.
TEST(HeadlessTest, SettingsThatAreNotTheUsersOwnAreRefused) {
  bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uid_t owner;
    const char* says;
  } cases[] = {
      {"folder writable by all", true, 0777, ::geteuid(), "ist für andere Benutzer beschreibbar"},
      {"file writable by the group", false, 0664, ::geteuid(),
       "ist für andere Benutzer beschreibbar"},
      {"folder of another user", true, 0755, 65534, "gehört nicht diesem Benutzer (UID 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && !root) continue;  // only root can give a folder away
    testing::TempHome home;
    testing::TestHub hub;
    hub.ServeModel();
    std::string docs = home.root() + "/Dokumente";
    std::filesystem::create_directories(docs);
    std::ofstream(docs + "/vertrag.pdf") << "%PDF-1.4 geheim";
    std::filesystem::create_directories(home.config_dir());
    std::string file = home.config_dir() + "/connections.json";
    std::string planted = R"({"folders":[{"id":"f1","path":")" + docs +
                          R"(","spaceId":"s1","spaceName":"","enabled":true}]})";
    std::ofstream(file) << planted;
    std::string target = c.folder ? home.config_dir() : file;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    }
    Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", SessionJar(hub, home)});
    Address a = Parse(app.FirstLine());
    ASSERT_GT(a.port, 0);
    std::string err = app.Stderr();
    EXPECT_NE(err.find(target + " " + c.says), std::string::npos) << err;
    LocalClient client(a.port);
    httplib::Headers auth{{"X-Kolm-Token", a.token}};
    Json state = Json::parse(client.Get("/api/state", auth)->body);
    EXPECT_EQ(state["folders"], Json::array());
    EXPECT_EQ(state["settingsFile"]["refused"], true);
    auto r = client.Post("/api/notify", auth, R"({"enabled":false})", "application/json");
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(Json::parse(r->body)["error"].get<std::string>().find(c.says), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // two scans of the watcher
    EXPECT_TRUE(hub.Uploads().empty());
    EXPECT_TRUE(std::filesystem::exists(docs + "/vertrag.pdf"));
    EXPECT_EQ(ReadWholeFile(file)->contents, planted) << "changed nothing";
    EXPECT_EQ(testing::FileMode(target), static_cast<int>(c.mode));
    EXPECT_EQ(app.Stop(SIGTERM), 0);
  }
}

// Every route whose change could not be saved answers the save's error and leaves the state as
// the disk has it.
TEST(HeadlessTest, ChangesThatCannotBeSavedAreUndone) {
  testing::TempHome home;
  std::string drop = home.root() + "/Ablage";
  std::filesystem::create_directories(drop);
  std::ofstream(home.root() + "/config") << "a file where the settings folder belongs";
  Headless app(home.root(), {});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient client(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  auto state = [&] { return Json::parse(client.Get("/api/state", auth)->body); };
  Json before = state();
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/api/folders/add", R"({"path":")" + drop + R"(","spaceId":"s1","spaceName":"E"})"},
      {"/api/notify", R"({"enabled":false})"},
      {"/api/webmenus", R"({"enabled":false})"},
      {"/api/launch", R"({"enabled":false})"},
      {"/api/shortcut", R"({"key":"k","ctrl":true})"},
      {"/api/printers/jobs/delete", R"({"id":"j1"})"},
  };
  for (const auto& c : cases) {
    auto r = client.Post(c.path, auth, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 500) << c.path << " " << r->body;
    EXPECT_EQ(Json::parse(r->body)["error"].get<std::string>().rfind(
                  "Die Einstellung konnte nicht gespeichert werden: ", 0),
              0u)
        << c.path << " " << r->body;
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// The folder swapped for a link to another folder between two scans: nothing of that folder is
// read or deleted, and the folder's status says why.
TEST(HeadlessTest, FolderSwappedForALinkIsNotEmptied) {
  testing::TempHome home;
  testing::TestHub hub;
  hub.ServeModel();
  std::string drop = home.root() + "/Ablage", docs = home.root() + "/Dokumente";
  std::filesystem::create_directories(drop);
  std::filesystem::create_directories(docs);
  for (int i = 0; i < 5; ++i) std::ofstream(docs + "/brief" + std::to_string(i) + ".txt") << i;
  Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", SessionJar(hub, home)});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient client(a.port);
  httplib::Headers auth{{"X-Kolm-Token", a.token}};
  auto r = client.Post("/api/folders/add", auth,
                       R"({"path":")" + drop + R"(","spaceId":"s1","spaceName":"E"})",
                       "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  std::ofstream(drop + "/erst.txt") << "x";
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 1));
  ASSERT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(drop + "/erst.txt"); }));
  std::filesystem::remove_all(drop);
  std::filesystem::create_directory_symlink(docs, drop);
  Json folder;
  ASSERT_TRUE(testing::WaitUntil([&] {
    folder = Json::parse(client.Get("/api/state", auth)->body)["folders"][0];
    return folder["state"] == "failed";
  }));
  EXPECT_EQ(folder["enabled"], false);
  EXPECT_EQ(folder["detail"].get<std::string>().rfind("Der Ordner wurde ersetzt", 0), 0u)
      << folder.dump();
  // Two more passes of the watcher, seen through a second folder, each filing one file.
  std::string other = home.root() + "/Zweite";
  std::filesystem::create_directories(other);
  r = client.Post("/api/folders/add", auth,
                  R"({"path":")" + other + R"(","spaceId":"s1","spaceName":"E"})",
                  "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  for (size_t n : {2u, 3u}) {
    std::ofstream(other + "/zweite" + std::to_string(n) + ".txt") << n;
    ASSERT_TRUE(hub.WaitForCount("/api/upload", n)) << "the watcher's pass " << n - 1;
  }
  EXPECT_EQ(hub.Count("/api/upload"), 3u) << "only the second folder's files";
  for (const auto& u : hub.Uploads()) EXPECT_NE(u.filename.rfind("brief", 0), 0u) << u.filename;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(std::filesystem::exists(docs + "/brief" + std::to_string(i) + ".txt"));
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

// The cookie jar as a browser reads it: a Secure cookie goes to no http:// hub, an expired one
// to none; a session cookie (expiry 0) and one still valid go along.
TEST(HeadlessTest, CookieJarHonoursSecureAndExpiry) {
  testing::TempHome home;
  testing::TestHub hub;
  hub.ServeModel();
  hub.WithModel([](testing::TestHub::Model& m) { m.spaces = {{{"id", "s1"}, {"name", "A"}}}; });
  std::string jar = home.root() + "/cookies.txt";
  std::ofstream(jar) << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tjar\n"
                     << "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure\tnur-https\n"
                     << "127.0.0.1\tFALSE\t/\tFALSE\t1000000000\told\t2001\n"
                     << "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlater\t2100\n";
  Headless app(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
  Address a = Parse(app.FirstLine());
  ASSERT_GT(a.port, 0);
  LocalClient client(a.port);
  auto r = client.Post("/api/spaces", {{"X-Kolm-Token", a.token}}, "", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  auto asked = hub.RequestsTo("/api/trpc/space.mySpaces");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Header("Cookie"), "sid=jar; later=2100");
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

TEST(DesktopCommandLine, AnswersBeforeStartingAnything) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;               // the whole standard output, when not empty
    std::vector<std::string> err;  // parts of standard error
    std::string program = KOLM_DESKTOP_BIN;
  };
  // The program alone, as where only the agent's package is installed: no window module beside
  // it or in ../libexec/kolm-desktop.
  const std::string lone = home.root() + "/bin/kolm-desktop";
  std::filesystem::create_directories(home.root() + "/bin");
  if (::link(KOLM_DESKTOP_BIN, lone.c_str()) != 0)
    std::filesystem::copy_file(KOLM_DESKTOP_BIN, lone);
  // The runtime folder of a user whose agent was killed: its address names a port nobody holds.
  const std::string runtime = home.root() + "/run";
  std::filesystem::create_directories(runtime + "/kolm-desktop");
  std::ofstream(runtime + "/kolm-desktop/settings-url")
      << "http://127.0.0.1:1/settings.html?section=overview&token=00\n";
  const std::string empty_runtime = home.root() + "/run-empty";
  std::filesystem::create_directories(empty_runtime);
  const std::vector<std::string> no_display = {
      "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  std::vector<Case> cases = {
      {{"--version"}, no_display, 0, std::string("kolm-desktop ") + KOLM_VERSION + "\n", {}},
      {{"--help"}, no_display, 0, "", {}},
      {{"--headless", "--help"}, no_display, 0, "", {}},
      {{"--bogus"},
       no_display,
       2,
       "",
       {"kolm-desktop: unbekannte Option --bogus\n", "Aufruf: kolm-desktop"}},
      {{"--headless", "-x"}, no_display, 2, "", {"unbekannte Option -x\n", "Aufruf: kolm-desktop"}},
      {{"--headless", "--cookie-jar"},
       no_display,
       2,
       "",
       {"--cookie-jar braucht einen Wert", "Aufruf: kolm-desktop"}},
      {{"--endpoint"}, no_display, 2, "", {"--endpoint braucht einen Wert"}},
      {{"--headless", "--settings=menu"},
       no_display,
       2,
       "",
       {"die Option --settings braucht das Fenster, nicht --headless\n"}},
      {{"--composer", "--headless"},
       no_display,
       2,
       "",
       {"die Option --composer braucht das Fenster, nicht --headless\n"}},
#ifdef KOLM_WITH_GTK
      {{},
       no_display,
       1,
       "",
       {"keine grafische Anzeige erreichbar (WAYLAND_DISPLAY nicht gesetzt, DISPLAY nicht gesetzt)",
        "kolm-desktop --headless"}},
      {{"--endpoint", "kolm.example.com"},
       {"DISPLAY=", "WAYLAND_DISPLAY=kolm-test-no-such-display",
        "DBUS_SESSION_BUS_ADDRESS=disabled:"},
       1,
       "",
       {"(WAYLAND_DISPLAY=kolm-test-no-such-display, DISPLAY nicht gesetzt)", "--headless"}},
      {{},
       no_display,
       1,
       "",
       {"Error: das Fenster kommt mit dem Paket kolm-desktop (sudo apt install kolm-desktop); ohne "
        "Fenster läuft der Agent mit kolm-desktop --headless: das Fenstermodul fehlt: " +
        home.root() +
        "/libexec/kolm-desktop/libkolm_platform_gtk.so: cannot open shared object file"},
       lone},
#endif
      {{"--settings-url"},
       {"XDG_RUNTIME_DIR="},
       1,
       "",
       {"kolm-desktop: es läuft kein Agent: XDG_RUNTIME_DIR ist nicht gesetzt\n"}},
      {{"--settings-url"},
       {"XDG_RUNTIME_DIR=" + empty_runtime},
       1,
       "",
       {"es läuft kein Agent: " + empty_runtime + "/kolm-desktop/settings-url fehlt\n"}},
      {{"--settings-url"},
       {"XDG_RUNTIME_DIR=" + runtime},
       1,
       "",
       {"es läuft kein Agent: unter 127.0.0.1:1 antwortet niemand (" + runtime +
        "/kolm-desktop/settings-url ist veraltet)\n"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    std::vector<std::string> env = c.env;
    env.push_back("HOME=" + home.root());
    env.push_back("XDG_CONFIG_HOME=" + home.root() + "/config");
    testing::KolmProcess app(c.program, c.args, env);
    EXPECT_EQ(app.Wait(testing::kStepLimit), c.status) << label << app.err();
    if (!c.out.empty()) {
      EXPECT_EQ(app.out(), c.out) << label;
    }
    for (const auto& part : c.err)
      EXPECT_NE(app.err().find(part), std::string::npos) << label << app.err();
    if (c.status == 0 && c.out.empty()) {
      // The German help, with every option.
      for (const char* part :
           {"Aufruf:", "--headless", "--endpoint", "--cookie-jar", "--composer",
            "--settings[=BEREICH]", "--settings-url", "--version", "Exit-Status"}) {
        EXPECT_NE(app.out().find(part), std::string::npos) << label << part;
      }
      EXPECT_EQ(app.err(), "") << label;
    }
    if (c.status != 0) {
      EXPECT_EQ(app.out(), "") << label;
    }
  }
}

// --doctor of the built program finds what lies beside it; of the program alone it names what is
// missing and ends with status 1; with an agent running it shows the agent's own checklist, the
// session of its cookie file included.
TEST(DesktopCommandLine, DoctorSaysWhatThisMachineHasAndLacks) {
  testing::TempHome home;
  const std::string lone = home.root() + "/bin/kolm-desktop";
  std::filesystem::create_directories(home.root() + "/bin");
  if (::link(KOLM_DESKTOP_BIN, lone.c_str()) != 0)
    std::filesystem::copy_file(KOLM_DESKTOP_BIN, lone);
  const std::vector<std::string> env = {"HOME=" + home.root(),
                                        "XDG_CONFIG_HOME=" + home.root() + "/config",
                                        "XDG_RUNTIME_DIR=" + home.root() + "/run",
                                        "DISPLAY=",
                                        "WAYLAND_DISPLAY=",
                                        "DBUS_SESSION_BUS_ADDRESS=",
                                        std::string("KOLM_CLI_BIN=") + KOLM_BIN};
  const std::string built = std::filesystem::path(KOLM_DESKTOP_BIN).parent_path().string();
  {
    testing::KolmProcess app(KOLM_DESKTOP_BIN, {"--doctor"}, env);
    EXPECT_EQ(app.Wait(testing::kStepLimit), 1) << "no instance is connected" << app.out();
    for (std::string line :
         {std::string("Kein Agent läuft"), std::string("✓ KOLM-CLI (kolm): ") + KOLM_BIN + "\n",
          std::string("✓ Datenbank-Module: alle da\n"),
#ifdef KOLM_WITH_GTK
          "✓ Fenstermodul: " + built + "/libkolm_platform_gtk.so\n",
#endif
          std::string("✗ Verbundene Instanz: keine\n"),
          std::string("Es fehlt, was KOLM AI Desktop braucht: Verbundene Instanz, "
                      "Anmeldung bei der Instanz.\n")})
      EXPECT_NE(app.out().find(line), std::string::npos) << line << "\n" << app.out();
  }
  {
    testing::KolmProcess app(lone, {"--doctor"}, env);
    EXPECT_EQ(app.Wait(testing::kStepLimit), 1);
    for (std::string line :
         {std::string("✗ Datenbank-Module: es fehlen libkolm_db_sqlite.so, libkolm_db_postgres.so, "
                      "libkolm_db_mysql.so, libkolm_db_mssql.so, libkolm_db_redis.so\n"
                      "    → sudo apt install --reinstall kolm-desktop-agent\n"),
          "✗ Fenstermodul: fehlt: " + home.root() +
              "/libexec/kolm-desktop/libkolm_platform_gtk.so"})
      EXPECT_NE(app.out().find(line), std::string::npos) << line << "\n" << app.out();
  }
  testing::TestHub hub;
  hub.ServeModel();
  std::string jar = SessionJar(hub, home);
  Headless agent(home.root(), {"--endpoint", hub.url(), "--cookie-jar", jar});
  ASSERT_GT(Parse(agent.FirstLine()).port, 0);
  testing::KolmProcess app(KOLM_DESKTOP_BIN, {"--doctor"}, env);
  app.Wait(testing::kStepLimit);
  for (std::string line : {std::string("Geprüft vom laufenden Agenten:\n"),
                           "✓ Verbundene Instanz: " + hub.url() + "\n",
                           std::string("✓ Anmeldung bei der Instanz: gültig\n")})
    EXPECT_NE(app.out().find(line), std::string::npos) << line << "\n" << app.out();
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
}
}  // namespace
}  // namespace kolm
