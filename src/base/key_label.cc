/*
 * Builds the text shown for a keyboard shortcut: modifier names in a fixed order, then the key's
 * name. KeyName translates a few named keys and hands the rest to UpperUtf8, which upper-cases
 * whole characters and not bytes.
 */
#include "base/key_label.h"

#include <locale.h>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

#include "base/text.h"

namespace kolm {
namespace {

// Names as the German GTK catalogue gives them for keyboard labels.
std::string KeyName(std::string_view key) {
  static const struct {
    const char* key;
    const char* label;
  } kNamed[] = {
      {"up", "Hoch"},      {"down", "Runter"}, {"left", "Links"},
      {"right", "Rechts"}, {"home", "Pos1"},   {"end", "Ende"},
  };
  std::string lower = ToLowerAscii(key);
  for (const auto& n : kNamed)
    if (lower == n.key) return n.label;
  return UpperUtf8(key);
}

}  // namespace

std::string KeyComboLabel(bool cmd, bool shift, bool alt, bool ctrl, std::string_view key) {
  if (key.empty()) return {};
  std::string out;
  if (shift) out += "Umschalt+";
  // cmd and ctrl share one name here, so both together still give a single Strg+. With cmd, shift
  // and k the label is Umschalt+Strg+K.
  if (cmd || ctrl) out += "Strg+";
  if (alt) out += "Alt+";
  return out + KeyName(key);
}

#ifdef __APPLE__
std::string MacKeyComboLabel(bool cmd, bool shift, bool alt, bool ctrl, std::string_view key) {
  if (key.empty()) return {};
  std::string out;
  if (ctrl) out += "⌃";
  if (alt) out += "⌥";
  if (shift) out += "⇧";
  if (cmd) out += "⌘";
  return out + UpperUtf8(key);
}
#endif

// The C.UTF-8 locale is switched on for this thread only.
std::string UpperUtf8(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return ToUpperAscii(s);
  locale_t previous = uselocale(utf8);
  std::string out;
  std::mbstate_t in_state{}, out_state{};
  const char* p = s.data();
  size_t left = s.size();
  bool valid = true;
  while (left > 0) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, left, &in_state);
    // -1 is an invalid sequence, -2 one cut off at the end; both give up the conversion.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      valid = false;
      break;
    }
    // A zero character reports length 0 but takes one byte; without this the loop would not end.
    if (n == 0) n = 1;
    char buf[MB_LEN_MAX];
    size_t m =
        std::wcrtomb(buf, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &out_state);
    if (m == static_cast<size_t>(-1)) {
      valid = false;
      break;
    }
    out.append(buf, m);
    p += n;
    left -= n;
  }
  uselocale(previous);
  // Invalid input comes back unchanged, not half converted.
  return valid ? out : std::string(s);
}

}  // namespace kolm
