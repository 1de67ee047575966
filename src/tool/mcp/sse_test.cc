/*
 * Feeds SseParser streams cut into chunks at awkward places and compares the events it emits.
 */
#include "tool/mcp/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace kolm::mcp {
namespace {

// An oversized event is recorded as a marker in place of its first bytes. Data without a closing
// empty line never shows up, since nothing flushes the parser at the end.
std::vector<std::string> Events(const std::vector<std::string>& chunks, size_t max = 1 << 20) {
  std::vector<std::string> got;
  SseParser p(max, [&](const std::string& d, bool oversized) { got.push_back(oversized ? "<zu groß>" : d); });
  for (const auto& c : chunks) p.Feed(c);
  return got;
}

TEST(SseParser, SplitsEvents) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  } cases[] = {
      {{"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {{"data: a\r\n", "data: b\r\n\r\n"}, {"a\nb"}},       // lines joined with line feeds
      {{"data: x\r", "\n\r", "\n"}, {"x"}},                   // CR LF split across chunks
      {{": keep-alive\n\n", "event: message\nid: 4\ndata:y\n\n"}, {"y"}},
      {{"data: eins\n\ndata: zwei\n\n"}, {"eins", "zwei"}},
      {{"data: ohne Ende\n"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Events(c.chunks), c.events);
}

TEST(SseParser, DropsOversizedEventsAndGoesOn) {
  // 100 characters exceed the limit of 50, so the first event is reported as oversized; its empty
  // line resets the state, and the second comes through whole.
  auto got = Events({"data: " + std::string(100, 'x') + "\n\n", "data: ok\n\n"}, 50);
  EXPECT_EQ(got, (std::vector<std::string>{"<zu groß>", "ok"}));
}

}  // namespace
}  // namespace kolm::mcp
