// CPU time of one scan over a folder of 10,000 files that were all seen before and have not
// changed: the steady state of a full drop-off folder between two arrivals.
#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "local/folders/folder_service.h"

namespace {

using namespace kolm::local;

void BM_ScanUnchanged10k(benchmark::State& state) {
  kolm::testing::TempHome home;
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  for (int i = 0; i < 10000; ++i)
    std::ofstream(tray + "/datei-" + std::to_string(i) + ".txt") << "x";
  Director d(nullptr, std::make_shared<MemoryCredentialStore>());
  // Every file is already handled: its mark is its signature.
  FolderLink f{"f1", tray, "s", "S", true, "ok", "", ""};
  for (const auto& e : std::filesystem::directory_iterator(tray)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    d.folders.seen["f1"][kolm::JoinPath(tray, e.path().filename().string())] = FileSignature(st);
  }
  FolderService service(d, FolderDeps{});
  for (auto _ : state) service.ScanFolder("http://127.0.0.1:1", f);
}
BENCHMARK(BM_ScanUnchanged10k)->Unit(benchmark::kMillisecond);

// The floor: listing the folder and one lstat per entry, nothing else.
void BM_ListAndStat10k(benchmark::State& state) {
  kolm::testing::TempHome home;
  std::string tray = home.root() + "/tray";
  std::filesystem::create_directories(tray);
  for (int i = 0; i < 10000; ++i)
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
BENCHMARK(BM_ListAndStat10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
