/*
 * Turns shortcut texts into one canonical spelling, takes them apart again and labels them, and
 * prepares texts for messages and menus. NormalizeAccelerator splits at '+', fills an Accelerator,
 * checks modifiers and key, and compares the ReservedKey form with the reserved list.
 * SplitAccelerator reads the canonical result back for AcceleratorLabel. Quote and CleanText both
 * walk their input with NextRune, so they agree on what counts as invalid UTF-8. Nothing here
 * keeps state between calls.
 */
#include "shell/webmenus/accelerator.h"

#include <cstdio>

#include "base/key_label.h"
#include "base/text.h"

namespace kolm::shell {
namespace {

// '+' is missing because it separates the pieces and so can never arrive as a key.
constexpr std::string_view kPunctuation = ",./;'[]-=`";

// Compared as text with the output of ReservedKey, so an entry must use its order (CmdOrCtrl,
// OptionOrAlt, Shift, lower-case key) or it will never match.
const char* const kReserved[] = {
    "CmdOrCtrl+q",
    "CmdOrCtrl+w",
    "CmdOrCtrl+h",
    "CmdOrCtrl+m",
    "CmdOrCtrl+c",
    "CmdOrCtrl+v",
    "CmdOrCtrl+x",
    "CmdOrCtrl+a",
    "CmdOrCtrl+z",
    "CmdOrCtrl+Shift+z",
    "CmdOrCtrl+OptionOrAlt+h",
    "CmdOrCtrl+OptionOrAlt+m",
};

// Expects lower case. Beyond the listed names it accepts f1 to f12: for "f12" the second character
// must be '1' and the third '0' to '2', so "f13", "f20" and "f0" fail.
bool NamedKey(const std::string& key) {
  static const char* const kNamed[] = {"up", "down", "left", "right", "home", "end"};
  for (const char* n : kNamed)
    if (key == n) return true;
  if (key.size() < 2 || key.size() > 3 || key[0] != 'f') return false;
  if (key[1] < '1' || key[1] > '9') return false;
  if (key.size() == 2) return true;
  return key[1] == '1' && key[2] >= '0' && key[2] <= '2';
}

bool SingleKey(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         kPunctuation.find(c) != std::string_view::npos;
}

// The fixed modifier order gives "Shift+CmdOrCtrl+k" and "CmdOrCtrl+Shift+k" the same text, so
// shortcuts can be compared as strings.
std::string Canonical(const Accelerator& a) {
  std::string out;
  if (a.cmd_or_ctrl) out += "CmdOrCtrl+";
  if (a.ctrl) out += "Ctrl+";
  if (a.option_or_alt) out += "OptionOrAlt+";
  if (a.shift) out += "Shift+";
  return out + a.key;
}

// Decodes one code point; an invalid sequence counts as one byte of U+FFFD.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // n is the number of continuation bytes the lead byte calls for, or -1 for a byte that cannot
  // start a sequence: 0x80 to 0xC1 and anything above 0xF4.
  int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : -1) : c >= 0xC2 ? 1 : -1;
  // i + n is the index of the last byte needed, so a sequence cut off by the end of the text is
  // caught before it is read.
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: 5 for n = 1, 4 for n = 2, 3 for n = 3.
  char32_t r = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh:
      // 0xC3 followed by 'A' gives U+FFFD and then 'A'.
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms and surrogates are invalid.
  if ((n == 2 && r < 0x800) || (n == 3 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return r;
}

// Writes one to four bytes by the size of r; U+00E4 becomes 0xC0 | 3 and 0x80 | 0x24, that is C3
// A4.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

Result<std::string> NormalizeAccelerator(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      // The rest after the last '+' is the key, so pieces is never empty; "CmdOrCtrl+" ends in an
      // empty key, which NamedKey refuses below.
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  Accelerator a;
  a.key = ToLowerAscii(pieces.back());
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string m = ToLowerAscii(pieces[i]);
    bool* flag = m == "cmdorctrl"     ? &a.cmd_or_ctrl
                 : m == "ctrl"        ? &a.ctrl
                 : m == "optionoralt" ? &a.option_or_alt
                 : m == "shift"       ? &a.shift
                                      : nullptr;
    if (!flag)
      return Error("ungültiges Kürzel " + Quote(text) + " (Modifier " + Quote(pieces[i]) + ")");
    if (*flag) return Error("ungültiges Kürzel " + Quote(text) + " (Modifier doppelt)");
    *flag = true;
  }
  if (!a.cmd_or_ctrl && !a.ctrl)
    return Error("Kürzel " + Quote(text) + " braucht CmdOrCtrl oder Ctrl");
  // Size is in bytes: "ä" has two, goes to NamedKey and is refused there.
  bool valid = a.key.size() == 1 ? SingleKey(a.key[0]) : NamedKey(a.key);
  if (!valid) return Error("ungültiges Kürzel " + Quote(text) + " (Taste " + Quote(a.key) + ")");
  std::string canonical = Canonical(a);
  // The check uses the folded form, the message the canonical one: "Ctrl+q" is looked up as
  // "CmdOrCtrl+q" but reported as typed.
  std::string reserved = ReservedKey(a);
  for (const char* r : kReserved)
    if (reserved == r) return Error("Kürzel " + canonical + " ist vom System reserviert");
  return canonical;
}

// Matches modifiers by exact case and passes over unknown ones, so the input should come from
// NormalizeAccelerator.
Accelerator SplitAccelerator(std::string_view canonical) {
  Accelerator a;
  size_t start = 0;
  for (;;) {
    size_t plus = canonical.find('+', start);
    if (plus == std::string_view::npos) break;
    std::string_view m = canonical.substr(start, plus - start);
    if (m == "CmdOrCtrl") a.cmd_or_ctrl = true;
    if (m == "Ctrl") a.ctrl = true;
    if (m == "OptionOrAlt") a.option_or_alt = true;
    if (m == "Shift") a.shift = true;
    start = plus + 1;
  }
  a.key = std::string(canonical.substr(start));
  return a;
}

// Meant for comparison: "Ctrl+c" and "CmdOrCtrl+Ctrl+c" both give "CmdOrCtrl+c", so the original
// modifiers cannot be recovered from it.
std::string ReservedKey(const Accelerator& a) {
  std::string out;
  if (a.cmd_or_ctrl || a.ctrl) out += "CmdOrCtrl+";
  if (a.option_or_alt) out += "OptionOrAlt+";
  if (a.shift) out += "Shift+";
  return out + a.key;
}

std::string AcceleratorLabel(std::string_view canonical) {
  if (canonical.empty()) return {};
  Accelerator a = SplitAccelerator(canonical);
#ifdef __APPLE__
  return MacKeyComboLabel(a.cmd_or_ctrl, a.shift, a.option_or_alt, a.ctrl, a.key);
#else
  return KeyComboLabel(a.cmd_or_ctrl, a.shift, a.option_or_alt, a.ctrl, a.key);
#endif
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t r = NextRune(s, i);
    // A genuine U+FFFD in the text takes three bytes, a decoding failure one; the latter is shown
    // as its raw byte.
    bool invalid = r == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD");
    char buf[16];
    if (invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[at]));
      out += buf;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        // continue inside the switch goes on with the while loop and so skips the escaping and
        // appending below.
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if ((r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
               (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
               (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xD800 && r <= 0xDFFF)) {
      // Not printable: written as an escape, so a message never carries invisible text.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      AppendRune(out, r);
    }
  }
  return out + "\"";
}

std::string CleanText(std::string_view s, size_t max_chars, bool keep_line_feeds) {
  std::string_view t = TrimView(s);
  std::string out;
  size_t kept = 0, i = 0;
  // The limit counts kept code points; dropped characters use up none of it.
  while (i < t.size() && kept < max_chars) {
    char32_t r = NextRune(t, i);
    if (r == '\n' && keep_line_feeds) {
      // kept
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      continue;
    }
    AppendRune(out, r);
    ++kept;
  }
  // The cut or a dropped character can leave a blank at the end, which the first trim could not
  // see.
  return Trim(out);
}

}  // namespace kolm::shell
