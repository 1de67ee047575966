// Probe of the watched folders of kolm-desktop --headless against a failing hub, a swapped folder
// and a settings folder that takes no writes:
//   1. a hub that answers every upload with 503 and a folder of FILES files: upload attempts per
//      minute of the run (after the first minute the uploads are backed off), and the RSS;
//   2. the folder replaced by a link to another folder with files: whether anything of it was
//      uploaded or deleted, and the folder's status;
//   3. every folder route once the settings can no longer be written: the answers, whether the
//      state and, after a restart, the file still say what was saved.
//   folder_probe [FILES, default 100000] [SECONDS of step 1, default 180]
// KOLM_PROBE_DESKTOP names another build of kolm-desktop, e.g. an older one to compare with.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "tests/support/kolm_process.h"
#include "tests/support/test_hub.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kolm::Json;

namespace {

// One running headless program and a small client for its local API. The constructor fills port
// and token from the address line, and the request methods below depend on both.
struct App {
  kolm::testing::KolmProcess proc;
  int port = 0;
  std::string token;

  // Blocks up to 30 s for the address line. Without one, port stays 0, which FailingHub takes as a
  // failed start.
  App(const kolm::testing::TempHome& home, const std::vector<std::string>& args)
      : proc(Program(), Args(args),
             {"HOME=" + home.root(), "XDG_CONFIG_HOME=" + home.root() + "/config", "DISPLAY=",
              "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="}) {
    auto line = proc.WaitForLine("http://127.0.0.1:", 30s);
    if (!line) return;
    size_t colon = line->find(':', 7);
    port = std::atoi(line->c_str() + colon + 1);
    token = line->substr(line->rfind('=') + 1);
  }
  // An empty variable counts as unset.
  static std::string Program() {
    const char* v = std::getenv("KOLM_PROBE_DESKTOP");
    return v && *v ? v : KOLM_DESKTOP_BIN;
  }
  static std::vector<std::string> Args(std::vector<std::string> a) {
    a.insert(a.begin(), "--headless");
    return a;
  }
  // Status 0 means that no HTTP answer came. A body that is not JSON becomes a discarded value
  // instead of an exception, so callers test is_object() before reading fields.
  std::pair<int, Json> Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    auto r = c.Post(path, {{"X-Kolm-Token", token}}, body, "application/json");
    if (!r) return {0, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  Json State() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    auto r = c.Get("/api/state", {{"X-Kolm-Token", token}});
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  // Resident memory in kB, or -1 if the process has no VmRSS line. stol skips the padding after
  // the colon and stops before the unit.
  long RssKb() {
    std::ifstream f("/proc/" + std::to_string(proc.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
};

// One tab-separated Netscape cookie line; expiry 0 marks a session cookie. The temporary stream
// closes at the end of its statement, so the file is complete before its path is returned.
std::string Jar(const kolm::testing::TempHome& home) {
  std::string jar = home.root() + "/cookies.txt";
  std::ofstream(jar) << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tjar\n";
  return jar;
}

// The path goes into the JSON unescaped, so it must hold no quote or backslash.
std::string AddBody(const std::string& path) {
  return R"({"path":")" + path + R"(","spaceId":"s1","spaceName":"Probe"})";
}

// Counts direct entries only, without descending into subfolders.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

void FailingHub(size_t files, int seconds) {
  kolm::testing::TempHome home;
  kolm::testing::TestHub hub;
  // Set before the program starts, so that even the first upload meets the 503.
  hub.Answer("POST", "/api/upload", 503, "", "text/plain");
  std::string drop = home.root() + "/Ablage";
  fs::create_directories(drop);
  for (size_t i = 0; i < files; ++i)
    std::ofstream(drop + "/datei-" + std::to_string(i) + ".txt") << "Inhalt " << i;
  App app(home, {"--endpoint", hub.url(), "--cookie-jar", Jar(home)});
  if (app.port == 0) {
    std::printf("503 hub: the program did not start\n");
    return;
  }
  auto [status, body] = app.Post("/api/folders/add", AddBody(drop));
  std::printf("503 hub, %zu files: add answered %d\n", files, status);
  auto start = Clock::now();
  size_t last = 0;
  long peak_rss = 0;
  // Only whole minutes are run: 180 s gives three, 200 s also three, and less than 60 s none.
  for (int minute = 1; minute * 60 <= seconds; ++minute) {
    // The end of each minute is reckoned from the common start, so time spent on sampling and
    // printing does not add up. The peak covers the whole run so far, not one minute.
    while (Clock::now() < start + std::chrono::seconds(60 * minute)) {
      peak_rss = std::max(peak_rss, app.RssKb());
      std::this_thread::sleep_for(1s);
    }
    // The hub's count is cumulative; the difference gives the minute's share. Totals of 120 and
    // then 150 print as 120 and 30.
    size_t now = hub.Count("/api/upload");
    std::printf("  minute %d: %zu upload attempts (%zu in all), RSS %ld kB (peak %ld kB)\n",
                minute, now - last, now, app.RssKb(), peak_rss);
    last = now;
  }
  Json folder = app.State()["folders"][0];
  std::printf("  status: %s / %s\n", folder["label"].get<std::string>().c_str(),
              folder["detail"].get<std::string>().c_str());
  std::printf("  files still in the folder: %zu of %zu\n", CountFiles(drop), files);
}

void SwappedFolder() {
  kolm::testing::TempHome home;
  kolm::testing::TestHub hub;
  hub.ServeModel();
  std::string drop = home.root() + "/Ablage", docs = home.root() + "/Dokumente";
  fs::create_directories(drop);
  fs::create_directories(docs);
  for (int i = 0; i < 100; ++i) std::ofstream(docs + "/brief-" + std::to_string(i) + ".pdf") << i;
  App app(home, {"--endpoint", hub.url(), "--cookie-jar", Jar(home)});
  (void)app.Post("/api/folders/add", AddBody(drop));
  std::ofstream(drop + "/erst.txt") << "x";
  // The program takes a file out of the folder once it is uploaded, so its disappearance shows
  // that watching works before the swap. After 30 s the probe goes on regardless.
  for (auto until = Clock::now() + 30s; Clock::now() < until && fs::exists(drop + "/erst.txt");)
    std::this_thread::sleep_for(100ms);
  // The baseline is taken before the swap, so the first file's upload is not counted against the
  // linked folder.
  size_t before = hub.Count("/api/upload");
  fs::remove_all(drop);
  fs::create_directory_symlink(docs, drop);
  std::this_thread::sleep_for(10s);
  Json folder = app.State()["folders"][0];
  std::printf("folder swapped for a link to a folder of 100 files, 10 s later:\n");
  // Counted in the real folder, not through the link, so a deletion made by way of the link shows
  // as fewer than 100.
  std::printf("  uploads after the swap: %zu; files of the other folder left: %zu of 100\n",
              hub.Count("/api/upload") - before, CountFiles(docs));
  std::printf("  enabled %s, status: %s / %s\n", folder["enabled"].dump().c_str(),
              folder["label"].get<std::string>().c_str(),
              folder["detail"].get<std::string>().c_str());
}

void FailedSaves() {
  kolm::testing::TempHome home;
  std::string drop = home.root() + "/Ablage", other = home.root() + "/Zweiter";
  fs::create_directories(drop);
  fs::create_directories(other);
  std::string settings = home.config_dir(), saved;
  {
    App app(home, {});
    (void)app.Post("/api/folders/add", AddBody(drop));
    // The settings folder can take no more writes: a file stands where it was.
    fs::rename(settings, settings + ".weg");
    // With a regular file at this path nothing can be created below it, which holds for root too,
    // unlike withdrawn write permission.
    std::ofstream(settings) << "kein Ordner";
    std::printf("every folder route once the settings cannot be written:\n");
    // Kept as JSON because dump() brings its own quotes for a string; the bodies below therefore
    // add none.
    Json id = app.State()["folders"][0]["id"];
    // Toggle comes before remove, since it needs the folder still to be listed.
    struct Try {
      const char* path;
      std::string body;
    } tries[] = {{"/api/folders/toggle", R"({"id":)" + id.dump() + R"(,"enabled":false})"},
                 {"/api/folders/remove", R"({"id":)" + id.dump() + "}"},
                 {"/api/folders/add", AddBody(other)}};
    for (const auto& t : tries) {
      auto [status, body] = app.Post(t.path, t.body);
      // value() throws on anything but an object, hence the check for a call that got no JSON
      // answer.
      std::printf("  %s: %d %s\n", t.path, status,
                  body.is_object() ? body.value("error", std::string()).c_str() : "");
    }
    Json folders = app.State()["folders"];
    std::printf("  state: %zu folder(s), the first enabled %s\n", folders.size(),
                folders.empty() ? "-" : folders[0]["enabled"].dump().c_str());
    // The first program must end before the settings folder is put back, or it could still write
    // there and change what the restart reads.
    app.proc.Signal(SIGTERM);
    (void)app.proc.Wait(10s);
  }
  // The placeholder file goes first, because a directory cannot be renamed onto a regular file.
  fs::remove(settings);
  fs::rename(settings + ".weg", settings);
  App again(home, {});
  // This state can come only from the file saved before the folder was moved away: one enabled
  // folder if none of the refused changes got through.
  Json folders = again.State()["folders"];
  std::printf("  after a restart: %zu folder(s), the first enabled %s\n", folders.size(),
              folders.empty() ? "-" : folders[0]["enabled"].dump().c_str());
}

}  // namespace

// The exit status is 0 whatever the steps measured; the printed figures are the result. Each step
// has its own temporary home, so none sees another's settings.
int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 180;
  FailingHub(files, seconds);
  SwappedFolder();
  FailedSaves();
  return 0;
}
