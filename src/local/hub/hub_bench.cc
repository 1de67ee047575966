// Reading 2 MiB hub answers: the upload event stream and a list answer of spaces.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "local/hub/hub_json.h"
#include "local/hub/upload.h"

namespace {

constexpr size_t kAnswer = 2 << 20;

std::string UploadStream() {
  std::string s;
  // Each progress line has 48 bytes, so the loop ends after 43690 lines at 2097120 bytes. The
  // closing line of 20 brings that to 2097140, just under kAnswer.
  while (s.size() < kAnswer - 64)
    s += R"({"type":"progress","progress":42,"id":"abcdef"})"
         "\n";
  s += R"({"type":"complete"})"
       "\n";
  return s;
}

std::string SpacesAnswer() {
  kolm::Json rows = kolm::Json::array();
  std::string text;
  for (int i = 0;; ++i) {
    rows.push_back(
        {{"id", "space-" + std::to_string(i)}, {"name", "Ablage Nummer " + std::to_string(i)}});
    // Dumping all rows is slow, so the size is checked only at every thousandth row, and the
    // answer can end somewhat past the target.
    if (i % 1000 == 0 &&
        kolm::Json{{"result", {{"data", {{"json", rows}}}}}}.dump().size() > kAnswer - 4096)
      break;
  }
  return kolm::Json{{"result", {{"data", {{"json", rows}}}}}}.dump();
}

void BM_ReadUploadResult(benchmark::State& state) {
  // Built outside the timed loop, so only the reading is measured.
  std::string answer = UploadStream();
  for (auto _ : state) benchmark::DoNotOptimize(kolm::local::ReadUploadResult(answer).ok());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ReadUploadResult)->Unit(benchmark::kMillisecond);

void BM_SpaceRows(benchmark::State& state) {
  std::string answer = SpacesAnswer();
  // Each round parses the text afresh, since SpaceRows moves the rows out of its own parsed copy.
  for (auto _ : state) benchmark::DoNotOptimize(kolm::local::SpaceRows(answer).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_SpaceRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
