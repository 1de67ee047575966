// What a child prints and what the page posts reach the tools unchecked: the log must always
// hold exactly the tail of what was written, the shown address must come from the log, and a
// start body must decode or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "local/tools/process.h"
#include "local/tools/tunnels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte picks the limit, the rest is cut into writes at every NUL.
  if (!text.empty()) {
    size_t limit = static_cast<unsigned char>(text[0]) % 64 + 1;
    kolm::local::LogWriter log(limit);
    std::string all;
    std::string_view rest = text.substr(1);
    while (!rest.empty()) {
      size_t cut = rest.find('\0');
      std::string_view piece = rest.substr(0, cut);
      if (log.Write(piece) != piece.size()) std::abort();
      all.append(piece);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    std::string kept = log.String();
    if (kept != all.substr(all.size() - std::min(all.size(), limit))) std::abort();
  }

  std::string url = kolm::local::FirstURL(text);
  if (!url.empty() && (url.rfind("https://", 0) != 0 || text.find(url) == std::string::npos))
    std::abort();

  kolm::Json body = kolm::Json::parse(text, nullptr, false);
  if (!body.is_discarded()) {
    auto t = kolm::local::TunnelConfigFromJson(body);
    if (t.ok()) {
      auto args = kolm::local::TunnelCommand(*t);
      if (args.ok() && (args->size() < 3 || (*args)[0] != "tunnel")) std::abort();
    }
  }
  return 0;
}
