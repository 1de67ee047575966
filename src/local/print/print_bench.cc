// Receiving a document over TCP loopback: throughput of ReadPrintPayload + AsPDF. With
// --benchmark_filter=Receive80MiB/iterations:1 under /usr/bin/time -v it gives the peak memory of
// one 80 MiB PDF (the sender writes from one small buffer, so what is held is the document).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "local/print/intake.h"
#include "local/print/printer.h"

namespace {

using namespace kolm::local;

void Receive(benchmark::State& state, size_t bytes) {
  std::string chunk(1 << 20, 'x');
  chunk.replace(0, 8, "%PDF-1.7");
  for (auto _ : state) {
    // The print system's side connects to the printer's port over TCP, as the socket backend does.
    auto listener = PrintListener::Listen(0).value();
    int fds[2];
    fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds[0] = listener->Accept();
    std::thread sender([&] {
      size_t left = bytes;
      bool first = true;
      while (left > 0) {
        std::string_view part(chunk.data() + (first ? 0 : 8), std::min(left, chunk.size() - 8));
        first = false;
        ssize_t n = ::send(fds[1], part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    auto got = ReadPrintPayload(fds[0]);
    sender.join();
    ::close(fds[0]);
    auto pdf = AsPDF(got.bytes.view());
    benchmark::DoNotOptimize(pdf->bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Receive80MiB(benchmark::State& state) {
  Receive(state, kMaxPrintBytes);
}
BENCHMARK(BM_Receive80MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
