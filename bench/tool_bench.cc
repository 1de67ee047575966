// The companion tool's figures: one 100 MiB transfer through a tunnel against the same
// transfer over a direct loopback connection, and the round trip of a tool call over the
// hub's gateway. The transfer goes through the shared test hub's public tunnel port; its
// counters direct_bytes_per_second and share_of_direct give the direct copy's rate, measured
// between the tunnel's rounds, and the tunnel's rate as a share of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"
#include "tests/support/test_hub.h"
#include "tests/support/tunnel_hub.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kTransfer = 100u << 20;

// Sends kTransfer bytes to every connection, then closes it.
class Source {
 public:
  Source() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::string chunk(1 << 20, 'k');
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (size_t sent = 0; sent < kTransfer;) {
          ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), kTransfer - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Reads everything from the port; returns the byte count.
size_t Drain(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static char buf[1 << 20];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// User and system time of a process so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds for one whole transfer from the port.
double TimedDrain(int port, bool* complete) {
  auto t0 = std::chrono::steady_clock::now();
  *complete = Drain(port) == kTransfer;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Through the shared test hub's public tunnel port. Every iteration also copies the same bytes
// directly over loopback, so the share of the direct rate comes from one run on one machine.
void Transfer(benchmark::State& state, bool through_tunnel) {
  Source source;
  kolm::testing::TestHub::Options options;
  options.tunnels = true;
  options.tool_key = "bench-key";
  kolm::testing::TestHub hub(options);
  std::unique_ptr<kolm::testing::KolmProcess> kolm;
  int port = source.port();
  if (through_tunnel) {
    kolm = std::make_unique<kolm::testing::KolmProcess>(
        KOLM_BIN, std::vector<std::string>{"tunnel", "expose", std::to_string(source.port()), "--public"},
        std::vector<std::string>{"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=bench-key"});
    auto id = hub.tunnels().WaitForTunnel("", 10s);
    if (!id) return state.SkipWithError("the tunnel did not come up");
    port = hub.tunnels().TunnelPort(*id);
  }
  double tunnel_s = 0, direct_s = 0;
  for (auto _ : state) {
    bool complete = false;
    tunnel_s += TimedDrain(port, &complete);
    if (!complete) return state.SkipWithError("bytes were lost");
    if (through_tunnel) {
      state.PauseTiming();
      direct_s += TimedDrain(source.port(), &complete);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  if (kolm) {
    state.counters["kolm_cpu_ms_per_transfer"] = CpuMs(kolm->pid()) / static_cast<double>(state.iterations());
    state.counters["share_of_direct"] = direct_s / tunnel_s;
    state.counters["direct_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kTransfer) / direct_s, benchmark::Counter::kDefaults,
        benchmark::Counter::kIs1024);
  }
}

void BM_DirectLoopback100MiB(benchmark::State& state) { Transfer(state, false); }
void BM_Tunnel100MiB(benchmark::State& state) { Transfer(state, true); }

// tools/call list_files of the sandbox: hub request out on the event stream, answer back by POST.
void BM_GatewayToolCall(benchmark::State& state) {
  kolm::testing::McpGateway hub("bench-key");
  hub.Start();
  kolm::testing::KolmProcess kolm(KOLM_BIN, {"sandbox"},
                                  {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=bench-key"});
  if (!hub.WaitForRegister(1, 10s)) return state.SkipWithError("the sandbox did not register");
  for (auto _ : state) {
    auto r = hub.Request("tools/call", {{"name", "list_files"}, {"arguments", kolm::Json::object()}});
    if (!r || !r->message.contains("result")) return state.SkipWithError("no answer");
  }
}

BENCHMARK(BM_DirectLoopback100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Tunnel100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GatewayToolCall)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
