// Arbitrary hub messages: the server must answer or ignore, never crash.
#include <cstddef>
#include <cstdint>

#include "tool/mcp/mcp_server.h"
#include "tool/mcp/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolm;
  // Static, so one server and its watchdog thread serve every input instead of being started anew
  // for each.
  static mcp::McpServer server(
      {"fuzz", "1", ""},
      {{"echo", "", {{"type", "object"}}, [](const Json& a, const mcp::CallContext&) -> Result<std::string> {
          return a.dump();
        }}});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mcp::SendFn drop = [](const std::string&, const std::string&) {};
  server.Handle(text, drop);
  // Forgets the ids just seen; otherwise a request that comes again through the parser would be
  // dropped as a repeat.
  server.ResetSession();
  mcp::SseParser parser(4096, [&](const std::string& d, bool) { server.Handle(d, drop); });
  parser.Feed(text);
  return 0;
}
