// CPU time of one scan over a folder of 10,000 files that were all seen before and have not
// changed: the steady state of a full drop-off folder between two arrivals.
#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "local/folders/folder_service.h"

namespace {

using namespace kolm::local;

void BM_ScanUnchanged(benchmark::State& state) {
  kolm::testing::TempHome home;
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(tray + "/datei-" + std::to_string(i) + ".txt") << "x";
  StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
  // Every file is already handled: its mark is its signature.
  FolderLink f{"f1", tray, "s", "S", true, "ok", "", ""};
  for (const auto& e : std::filesystem::directory_iterator(tray)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    FoldersOf(d).seen["f1"][kolm::JoinPath(tray, e.path().filename().string())] = FileSignature(st);
  }
  FolderService service(d, FolderDeps{});
  // The folder last changed well before: its directory times are trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  service.ScanFolder("http://127.0.0.1:1", f);
  for (auto _ : state) service.ScanFolder("http://127.0.0.1:1", f);
}
// 10,000 and ten times as many: the cost should grow no faster than the listing's.
BENCHMARK(BM_ScanUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same scan when every file has to be looked at: the folder's directory just changed (and
// every so many scans even when it did not).
void BM_ScanUnchanged10kFullLook(benchmark::State& state) {
  kolm::testing::TempHome home;
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  for (int i = 0; i < 10000; ++i)
    std::ofstream(tray + "/datei-" + std::to_string(i) + ".txt") << "x";
  StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
  FolderLink f{"f1", tray, "s", "S", true, "ok", "", ""};
  for (const auto& e : std::filesystem::directory_iterator(tray)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    FoldersOf(d).seen["f1"][kolm::JoinPath(tray, e.path().filename().string())] = FileSignature(st);
  }
  // A settle time longer than the run keeps every scan a full one.
  FolderService service(d, FolderDeps{.settle = std::chrono::hours(1)});
  for (auto _ : state) service.ScanFolder("http://127.0.0.1:1", f);
}
BENCHMARK(BM_ScanUnchanged10kFullLook)->Unit(benchmark::kMillisecond);

// The floor: listing the folder and one lstat per entry, nothing else.
void BM_ListAndStat(benchmark::State& state) {
  kolm::testing::TempHome home;
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(tray + "/datei-" + std::to_string(i) + ".txt") << "x";
  for (auto _ : state) {
    DIR* dir = ::opendir(tray.c_str());
    while (dirent* e = ::readdir(dir)) {
      struct stat st;
      benchmark::DoNotOptimize(::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW));
    }
    ::closedir(dir);
  }
}
BENCHMARK(BM_ListAndStat)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
