// CPU time the application spends while a child floods 100 MiB of output: through the child
// machinery (one pipe, the bounded log) against a bare read loop over the same pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "local/tools/process.h"

namespace {

// 1600 blocks of 64 KiB are 104857600 bytes, or 100 MiB. exec makes dd the direct child, and its
// closing statistics on stderr are dropped so that they do not add to the byte count.
const std::vector<std::string> kFlood = {"-c",
                                         "exec dd if=/dev/zero bs=64k count=1600 2>/dev/null"};

// User plus system time in seconds: 1 s and 500000 microseconds give 1.5. RUSAGE_CHILDREN covers
// only children already waited for, so the second reading must follow the reaping.
double CpuSeconds(int who) {
  rusage u;
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// Seconds over all rounds become milliseconds per round: 0.5 s over 10 rounds is 50.
void Report(benchmark::State& state, double app, double child) {
  state.counters["app_cpu_ms_per_100MiB"] = app * 1000 / state.iterations();
  state.counters["child_cpu_ms_per_100MiB"] = child * 1000 / state.iterations();
}

void BM_ChildMachinery(benchmark::State& state) {
  double app = 0, child = 0;
  for (auto _ : state) {
    double a0 = CpuSeconds(RUSAGE_SELF), c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto p = kolm::local::StartCommand("/bin/sh", kFlood, {});
    if (!p.ok()) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    // Returns after the pump has reaped the child, so its CPU time is in the next reading.
    kolm::local::ProcEnd end = (*p)->Wait();
    app += CpuSeconds(RUSAGE_SELF) - a0;
    child += CpuSeconds(RUSAGE_CHILDREN) - c0;
    // written() counts the bytes the bounded log has dropped as well, so it shows the full 100
    // MiB.
    if (!end.clean || (*p)->out().written() != 100u << 20) state.SkipWithError("short output");
  }
  Report(state, app, child);
}
BENCHMARK(BM_ChildMachinery)->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor: the same child, its pipe read into a buffer that is thrown away.
void BM_BarePipeRead(benchmark::State& state) {
  double app = 0, child = 0;
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    double a0 = CpuSeconds(RUSAGE_SELF), c0 = CpuSeconds(RUSAGE_CHILDREN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>(kFlood[0].c_str()),
                               const_cast<char*>(kFlood[1].c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    // While this process keeps a write end open, the read loop never sees the end of output.
    close(fds[1]);
    while (read(fds[0], buf.data(), buf.size()) > 0) {
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    app += CpuSeconds(RUSAGE_SELF) - a0;
    child += CpuSeconds(RUSAGE_CHILDREN) - c0;
  }
  Report(state, app, child);
}
BENCHMARK(BM_BarePipeRead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
