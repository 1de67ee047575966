// The composer's stream reader on a 2 MiB answer, and the time from the hub's first byte to the
// first part visible in the composer state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "base/testing/temp_home.h"
#include "local/composer/chat_stream.h"
#include "local/composer/composer.h"
#include "local/server/server.h"
#include "test_hub_composer.h"

namespace kolm::local {
namespace {

// A typical answer: short text deltas, now and then a tool call.
std::string TwoMiBStream() {
  std::string body;
  // Stopping 512 bytes short keeps the body under the reader's limit: one pass adds at most a tool
  // call and a delta, together well below 512 bytes. Since 0 % 500 is 0, the stream opens with a
  // tool call.
  for (int i = 0; body.size() < kMaxHubAnswer - 512; ++i) {
    if (i % 500 == 0) {
      body += "data: {\"type\":\"tool-input-available\",\"toolCallId\":\"t" + std::to_string(i) +
              "\",\"toolName\":\"sql\",\"input\":{\"sql\":\"SELECT * FROM t\"}}\n\n";
    }
    body += "data: {\"type\":\"text-delta\",\"id\":\"0\",\"delta\":\"Wort" +
            std::to_string(i % 97) + " \"}\n\n";
  }
  return body;
}

void BM_ExtractChat2MiB(benchmark::State& state) {
  const std::string body = TwoMiBStream();
  const size_t chunk = 16 << 10;
  for (auto _ : state) {
    ChatStreamReader r;
    // Pieces of 16384 bytes cut the stream without regard to line ends, so the reader also has to
    // join events split between two feeds. For the last piece substr shortens the count to what is
    // left.
    for (size_t at = 0; at < body.size(); at += chunk)
      r.Feed(std::string_view(body).substr(at, chunk));
    benchmark::DoNotOptimize(r.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ExtractChat2MiB)->Unit(benchmark::kMillisecond);

void BM_FirstByteToFirstPart(benchmark::State& state) {
  testing::TempHome home;
  testing::TestHub hub;
  auto script = hub.ServeComposer();
  // One space with one assistant is enough for the lookup that a turn makes before it posts the
  // chat.
  script->With([](testing::TestHub::ComposerScript::Data& d) {
    d.space_id = "s";
    d.space = Json::parse(R"({"bots":[{"id":1,"name":"A"}]})");
  });
  // The 0 holds the answer back before its first chunk, until Release.
  script->Chats({{200, {"0:\"Hallo\"\n", "0:\" Welt\"\n"}, 0}});
  auto server =
      std::move(Server::Start(nullptr, nullptr, std::make_shared<MemoryCredentialStore>())).value();
  std::string address = hub.url();
  server->SetHooks({.endpoint = [address] { return address; },
                    .cookies = [](const std::string&) { return std::string("s=1"); }});
  auto composer = RegisterComposerRoutes(*server, ComposerHubClient());
  int held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(server->state_owner().mu);
      ComposerOf(server->state_owner()).chat_state = "idle";
      ComposerOf(server->state_owner()).lines.clear();
    }
    (void)composer->Send("x", composer->HubTurn([address] { return address; }));
    // PostChat fetches the cookie and looks up the assistant before it opens the stream, so once
    // the answer is held those requests are done and stay out of the timed span. The count runs on
    // over the iterations because they share one script.
    script->WaitHeld(++held);
    state.ResumeTiming();
    script->Release();
    // Looks only after a change: a reader spinning on the lock would keep the writer out.
    for (uint64_t seen = 0;;) {
      uint64_t now = server->state_owner().mu.generation();
      if (now == seen) continue;
      seen = now;
      std::shared_lock lock(server->state_owner().mu);
      const auto& lines = ComposerOf(server->state_owner()).lines;
      if (!lines.empty() && !lines.back().parts.empty()) break;
    }
    state.PauseTiming();
    composer->WaitIdle();
    state.ResumeTiming();
  }
}
// The turn runs on a background task, so wall time is measured; the CPU time of this thread would
// miss that work.
BENCHMARK(BM_FirstByteToFirstPart)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kolm::local

BENCHMARK_MAIN();
