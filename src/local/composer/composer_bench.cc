// The composer's stream reader on a 2 MiB answer; a whole streamed turn beside the bare reading
// of the same answer from 256 KiB to 2 MiB, with the extra cost's growth per doubling; and the
// time from the hub's first byte to the first part visible in the composer state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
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
std::string StreamOf(size_t bytes, int tool_every = 500, int words = 1) {
  std::string body;
  for (int i = 0; body.size() < bytes - 512; ++i) {
    if (i % tool_every == 0) {
      body += "data: {\"type\":\"tool-input-available\",\"toolCallId\":\"t" + std::to_string(i) +
              "\",\"toolName\":\"sql\",\"input\":{\"sql\":\"SELECT * FROM t\"}}\n\n";
    }
    body += "data: {\"type\":\"text-delta\",\"id\":\"0\",\"delta\":\"";
    for (int w = 0; w < words; ++w) body += "Wort" + std::to_string((i + w) % 97) + " ";
    body += "\"}\n\n";
  }
  return body;
}

std::string TwoMiBStream() { return StreamOf(kMaxHubAnswer); }

void ReadInChunks(std::string_view body, const std::function<bool(std::string_view)>& on_data) {
  const size_t chunk = 16 << 10;
  for (size_t at = 0; at < body.size(); at += chunk)
    if (!on_data(body.substr(at, chunk))) return;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The extra cost of the last size run, for the growth per doubling.
std::map<size_t, double>& ExtraMs() {
  static std::map<size_t, double> extra;
  return extra;
}

// A whole turn (the hub's answer handed on to the transcript while it arrives) against reading
// the same answer alone, alternating in one run. The extra cost should double with the answer.
void BM_StreamedTurn(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Mostly text, with a tool call every 12 KiB or so: each one starts a new part.
  const std::string body = StreamOf(size, 50, 30);
  testing::TempHome home;
  StateOwner owner(nullptr, std::make_shared<MemoryCredentialStore>());
  ComposerDeps deps;
  deps.cookie = [](const std::string&, const StateOwner::CookieHook&) -> Result<std::string> {
    return std::string("s=1");
  };
  deps.request = [](const std::string&, const std::string&, const std::string&,
                    const std::string& path, const std::optional<std::string>&) -> Result<HubAnswer> {
    if (path == "/api/me") return HubAnswer{200, R"({"space":{"id":"s"}})"};
    return HubAnswer{200, R"({"bots":[{"id":1,"name":"A"}]})"};
  };
  deps.stream = [&body](const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::optional<std::string>&,
                        std::function<bool(std::string_view)> on_data) -> Result<int> {
    ReadInChunks(body, on_data);
    return 200;
  };
  Composer composer(owner, deps);
  const StateOwner::CookieHook cookies = [](const std::string&) { return std::string("s=1"); };
  TurnRunner runner = [&](const std::string& thread_id, const std::string& text, bool first,
                          const ChatProgress& progress) {
    return AskInPage(deps, "http://hub", cookies, ChatRequest{thread_id, text, "", "s", 1, first},
                     progress);
  };
  double turn_s = 0, floor_s = 0;
  for (auto _ : state) {
    {
      ComposerState& c = ComposerOf(owner);
      std::lock_guard lock(c.mu);
      c.lines.clear();
      c.chat_state = "idle";
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)composer.Send("x", runner);
    composer.WaitIdle();
    auto t1 = std::chrono::steady_clock::now();
    ChatStreamReader r;
    ReadInChunks(body, [&r](std::string_view chunk) {
      r.Feed(chunk);
      return true;
    });
    benchmark::DoNotOptimize(r.Finish());
    auto t2 = std::chrono::steady_clock::now();
    turn_s += Seconds(t1 - t0);
    floor_s += Seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  const double extra_ms = (turn_s - floor_s) * 1000 / n;
  state.counters["floor_ms"] = floor_s * 1000 / n;
  state.counters["turn_ms"] = turn_s * 1000 / n;
  state.counters["extra_ms"] = extra_ms;
  if (auto half = ExtraMs().find(size / 2); half != ExtraMs().end() && half->second > 0)
    state.counters["extra_per_doubling"] = extra_ms / half->second;
  ExtraMs()[size] = extra_ms;
}
BENCHMARK(BM_StreamedTurn)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
