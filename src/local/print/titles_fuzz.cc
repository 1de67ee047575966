// Titles come from documents and the print system, both outside input. Every entry point must
// answer without a crash, and every file name made from a title must stay a plain name.
// The first byte picks the entry point; KOLM_FUZZ_ENTRY=0..4 pins one for a long run by hand,
// and then the whole input goes to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/print/titles.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckPlainName(const std::string& name) {
  Check(name.size() >= 5 && name.size() <= 84);
  Check(name.compare(name.size() - 4, 4, ".pdf") == 0);
  Check(name != "." && name != "..");
  for (unsigned char c : name) Check(c >= 0x20 && c != '/' && c != '\\');
}

int pinned = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* e = std::getenv("KOLM_FUZZ_ENTRY")) pinned = std::atoi(e) % 5;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolm::local;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int entry = pinned;
  if (entry < 0) {
    if (size == 0) return 0;
    entry = data[0] % 5;
    in.remove_prefix(1);
  }
  switch (entry) {
    case 0: {
      std::string t = ParseJobTitle(in);
      Check(t.empty() || MeaningfulTitle(t));
      break;
    }
    case 1:
      (void)PsTitle(in);
      break;
    case 2:
      (void)PdfTitle(in);
      (void)PdfLiteral(in);
      (void)PdfHexString(in);
      break;
    case 3: {
      std::string s = SanitizeFilename(in);
      Check(s.size() <= 80);
      for (unsigned char c : s) Check(c >= 0x20 && c != '/' && c != '\\' && c != ':');
      break;
    }
    case 4:
      CheckPlainName(PrintFilename(EmbeddedTitle(in), 0));
      CheckPlainName(PrintFilename(in, 0));
      break;
  }
  return 0;
}
