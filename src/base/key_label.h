// Display form of a key combination, computed without a GUI library so that the headless
// program answers the same as the window.
#pragma once

#include <string>
#include <string_view>

namespace kolm {

// The German form GTK menus show whatever the locale: Shift, Ctrl, Alt, then the key, joined by
// "+" ("Umschalt+Strg+J", "Strg+,", "Strg+F5", "Strg+Hoch"). Command counts as Ctrl. The key is
// given in lower case or as stored; letters are put in upper case.
std::string KeyComboLabel(bool cmd, bool shift, bool alt, bool ctrl, std::string_view key);

#ifdef __APPLE__
// The macOS symbols: control, option, shift, command, then the key ("⇧⌘J").
std::string MacKeyComboLabel(bool cmd, bool shift, bool alt, bool ctrl, std::string_view key);
#endif

// Upper case of a UTF-8 text (letters beyond ASCII too); invalid UTF-8 comes back unchanged.
std::string UpperUtf8(std::string_view s);

}  // namespace kolm
