// Menus contributed by the hub page: the description format, its check, and the summary the
// settings page shows. The text comes from a web site, so nothing reaches the menu bar unchecked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolm::shell {

struct MenuNode {
  std::string id, label, accelerator;
  std::optional<bool> checked;  // present: a check-mark entry
  bool disabled = false;
  bool separator = false;
  std::vector<MenuNode> items;  // non-empty: a submenu
  bool operator==(const MenuNode&) const = default;
};

inline constexpr int kMaxMenus = 6;
inline constexpr int kMaxItems = 150;
inline constexpr size_t kMaxLabel = 64;

// The format as a JSON Schema, for the page's developers; the app checks with ValidateMenus.
extern const char kMenuSchema[];

// Checks a decoded description; the result holds only cleaned values. The first fault ends the
// check with its German message.
Result<std::vector<MenuNode>> ValidateMenus(const std::vector<MenuNode>& menus);
// Decodes a JSON array of menu nodes (member names in any letter case) and checks it; an empty
// array or null gives no menus. Refuses the app's own shortcuts.
Result<std::vector<MenuNode>> ParseWebMenus(std::string_view text);
// The first of the app's own shortcuts used anywhere in the tree, depth first; empty if none.
std::string FirstOwnAccelerator(const std::vector<MenuNode>& menus);

// For the settings page: per top-level menu its label and its items (no separators, no
// submenu contents) with the display form of their shortcuts.
OrderedJson SummarizeMenus(const std::vector<MenuNode>& menus);

}  // namespace kolm::shell
