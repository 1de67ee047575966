// Keyboard shortcuts of web menus: the canonical text form, the shortcuts the system keeps for
// itself, and how a shortcut is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolm::shell {

// A canonical shortcut taken apart: the modifiers present and the key in lower case.
struct Accelerator {
  bool cmd_or_ctrl = false, ctrl = false, option_or_alt = false, shift = false;
  std::string key;
};

// "cmdorctrl+SHIFT+K" → "CmdOrCtrl+Shift+k"; refuses unknown or doubled modifiers, a missing
// CmdOrCtrl/Ctrl, keys outside the accepted set and the reserved shortcuts.
Result<std::string> NormalizeAccelerator(std::string_view text);
// Takes a canonical text apart (no check beyond the form).
Accelerator SplitAccelerator(std::string_view canonical);
// Ctrl counted as CmdOrCtrl, then "CmdOrCtrl", "OptionOrAlt", "Shift", key.
std::string ReservedKey(const Accelerator& a);
// The display form of a canonical text: the German GTK notation ("Umschalt+Strg+K"), on macOS
// the menu symbols. Empty stays empty.
std::string AcceleratorLabel(std::string_view canonical);

// Go-style double-quoted text with backslash escapes, as the messages quote values.
std::string Quote(std::string_view s);
// Trims, drops control characters of U+0000–U+009F (line feeds kept on request) and U+2028/9,
// and keeps at most max_chars code points; invalid UTF-8 becomes U+FFFD.
std::string CleanText(std::string_view s, size_t max_chars, bool keep_line_feeds);

}  // namespace kolm::shell
