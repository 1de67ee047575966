/*
 * Turns a menu description from a page into a checked list of MenuNode trees, and sums such a list
 * up as JSON. ParseWebMenus decodes the text, passes the nodes to ValidateMenus and then refuses
 * shortcuts the app uses itself. Validation builds new nodes with cleaned labels and canonical
 * shortcuts instead of changing its input, and stops at the first error. Decoding reports trouble
 * by an exception that ParseWebMenus turns into an Error, while validation returns Results
 * throughout.
 */
#include "shell/webmenus/menus.h"

#include <map>
#include <set>

#include "base/text.h"
#include "shell/webmenus/accelerator.h"

namespace kolm::shell {

// ParseWebMenus does not consult this text, so a limit changed here must be changed in the
// validation code too. An "item" may hold "leaf" entries and a leaf has no items, which allows one
// level of submenus. Rules across entries, such as unique ids, are not expressed here.
const char kMenuSchema[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["menus"],
  "additionalProperties": false,
  "properties": {
    "menus": {
      "type": "array",
      "minItems": 1,
      "maxItems": 6,
      "items": {
        "type": "object",
        "required": ["label", "items"],
        "additionalProperties": false,
        "properties": {
          "label": {"type": "string", "minLength": 1, "maxLength": 64},
          "items": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/item"}}
        }
      }
    }
  },
  "$defs": {
    "leaf": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "pattern": "^[A-Za-z0-9._:-]{1,64}$"},
        "label": {"type": "string", "maxLength": 64},
        "accelerator": {"type": "string", "description": "z. B. CmdOrCtrl+K, CmdOrCtrl+Shift+N. Braucht CmdOrCtrl oder Ctrl."},
        "checked": {"type": "boolean", "description": "Macht den Eintrag zum Häkchen-Eintrag."},
        "disabled": {"type": "boolean"},
        "separator": {"type": "boolean"}
      }
    },
    "item": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "pattern": "^[A-Za-z0-9._:-]{1,64}$"},
        "label": {"type": "string", "maxLength": 64},
        "accelerator": {"type": "string", "description": "z. B. CmdOrCtrl+K, CmdOrCtrl+Shift+N. Braucht CmdOrCtrl oder Ctrl."},
        "checked": {"type": "boolean", "description": "Macht den Eintrag zum Häkchen-Eintrag."},
        "disabled": {"type": "boolean"},
        "separator": {"type": "boolean"},
        "items": {"type": "array", "items": {"$ref": "#/$defs/leaf"}}
      }
    }
  }
})json";

namespace {

// Must be in the canonical spelling of NormalizeAccelerator, because FirstOwn compares plain
// strings.
const char* const kOwnAccelerators[] = {"CmdOrCtrl+r", "CmdOrCtrl+Shift+i", "CmdOrCtrl+,"};

// Deeper nesting than any accepted menu is refused while decoding, so the decoder's recursion
// stays bounded whatever the page sends.
constexpr int kMaxDecodeDepth = 64;

// The same alphabet and length as the id pattern in kMenuSchema; an empty id fails.
bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Carries what must hold across the whole description: the number of entries, the ids and the
// shortcuts seen so far. One object therefore serves all menus of a call.
struct Validator {
  int count = 0;
  std::set<std::string> ids;
  std::map<std::string, std::string> accelerators;  // canonical → label that uses it

  // Checks one list and calls itself for submenus. level is the depth of the entries in list,
  // where a top menu is 1, so ValidateMenus starts with 2.
  Result<std::vector<MenuNode>> Items(const std::vector<MenuNode>& list, int level) {
    std::vector<MenuNode> out;
    out.reserve(list.size());
    for (const MenuNode& n : list) {
      // Separators and submenu headings count as well, since this comes before the kinds are told
      // apart.
      if (++count > kMaxItems)
        return Error("höchstens " + std::to_string(kMaxItems) + " Einträge insgesamt");
      if (n.separator) {
        if (!n.id.empty() || !n.label.empty() || !n.accelerator.empty() || n.checked ||
            !n.items.empty())
          return Error("ein Trenner hat nur separator");
        MenuNode sep;
        sep.separator = true;
        out.push_back(std::move(sep));
        continue;
      }
      // An empty items list does not make a submenu; such a node is treated as a plain entry and
      // needs an id.
      if (!n.items.empty()) {
        // An entry at level 2 may open a submenu, whose entries are level 3; one of those with
        // items of its own is refused.
        if (level >= 3) return Error("Untermenüs höchstens bis Ebene 3");
        if (!n.id.empty() || !n.accelerator.empty() || n.checked)
          return Error("ein Untermenü hat nur label, items und disabled");
        MenuNode sub;
        sub.label = CleanText(n.label, kMaxLabel, false);
        if (sub.label.empty()) return Error("label fehlt");
        auto items = Items(n.items, level + 1);
        if (!items.ok()) return items.error();
        sub.disabled = n.disabled;
        sub.items = std::move(items).value();
        out.push_back(std::move(sub));
        continue;
      }
      MenuNode e;
      e.label = CleanText(n.label, kMaxLabel, false);
      if (e.label.empty()) return Error("label fehlt");
      if (!ValidId(n.id)) return Error("Eintrag " + Quote(e.label) + " braucht eine gültige id");
      // insert reports false when the id is already there, be it in this list, a submenu or an
      // earlier menu.
      if (!ids.insert(n.id).second) return Error("id " + Quote(n.id) + " kommt doppelt vor");
      e.id = n.id;
      if (!n.accelerator.empty()) {
        auto canonical = NormalizeAccelerator(n.accelerator);
        if (!canonical.ok()) return canonical.error().Wrap("Eintrag " + Quote(e.label));
        // Keyed by the canonical text, so "Shift+CmdOrCtrl+k" and "cmdorctrl+shift+K" collide. On
        // a collision the stored label is that of the first user, which the message names.
        auto [it, fresh] = accelerators.emplace(canonical.value(), e.label);
        if (!fresh)
          return Error("Kürzel " + canonical.value() + " ist doppelt vergeben (" +
                       Quote(it->second) + " und " + Quote(e.label) + ")");
        e.accelerator = std::move(canonical).value();
      }
      e.disabled = n.disabled;
      e.checked = n.checked;
      out.push_back(std::move(e));
    }
    return out;
  }
};

// Carries no detail, since ParseWebMenus answers every decoding failure with the same message.
struct DecodeError {};

std::string DecodeString(const OrderedJson& v) {
  // null counts as an absent member, any other type than a string as an error.
  if (v.is_null()) return {};
  if (!v.is_string()) throw DecodeError{};
  return v.get<std::string>();
}

bool DecodeBool(const OrderedJson& v, bool fallback) {
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) throw DecodeError{};
  return v.get<bool>();
}

std::vector<MenuNode> DecodeList(const OrderedJson& j, int depth);

// Members are matched without regard to case; a later spelling overrides an earlier one.
MenuNode DecodeNode(const OrderedJson& j, int depth) {
  MenuNode n;
  if (j.is_null()) return n;
  if (!j.is_object()) throw DecodeError{};
  for (const auto& [name, v] : j.items()) {
    std::string key = ToLowerAscii(name);
    if (key == "id") {
      n.id = DecodeString(v);
    } else if (key == "label") {
      n.label = DecodeString(v);
    } else if (key == "accelerator") {
      n.accelerator = DecodeString(v);
    } else if (key == "checked") {
      // null leaves checked as it is in a new node, while an explicit false is assigned.
      if (!v.is_null()) n.checked = DecodeBool(v, false);
    } else if (key == "disabled") {
      n.disabled = DecodeBool(v, n.disabled);
    } else if (key == "separator") {
      n.separator = DecodeBool(v, n.separator);
    } else if (key == "items") {
      // The depth grows with each nested list, so DecodeList can refuse one beyond kMaxDecodeDepth
      // before descending into it.
      if (!v.is_null()) n.items = DecodeList(v, depth + 1);
    }
  }
  return n;
}

std::vector<MenuNode> DecodeList(const OrderedJson& j, int depth) {
  if (!j.is_array() || depth > kMaxDecodeDepth) throw DecodeError{};
  std::vector<MenuNode> out;
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(DecodeNode(e, depth));
  return out;
}

// Searches depth first, in menu order, and returns an empty string when nothing matches. It
// expects validated nodes, because "cmdorctrl+R" as typed would not equal "CmdOrCtrl+r".
std::string FirstOwn(const std::vector<MenuNode>& list) {
  for (const MenuNode& n : list) {
    for (const char* own : kOwnAccelerators)
      if (n.accelerator == own) return own;
    if (std::string found = FirstOwn(n.items); !found.empty()) return found;
  }
  return {};
}

// Leaves out separators and does not descend: a submenu is one row with "submenu" true and its
// entries are not listed.
OrderedJson SummarizeItems(const std::vector<MenuNode>& items) {
  OrderedJson out = OrderedJson::array();
  for (const MenuNode& n : items) {
    if (n.separator) continue;
    out.push_back({{"label", n.label},
                   {"accelerator", AcceleratorLabel(n.accelerator)},
                   {"submenu", !n.items.empty()}});
  }
  return out;
}

}  // namespace

// Errors name a menu by its position, counted from 1, until its label is known to be usable, and
// by the label after that.
Result<std::vector<MenuNode>> ValidateMenus(const std::vector<MenuNode>& menus) {
  if (menus.empty()) return Error("menus ist leer");
  if (menus.size() > kMaxMenus) return Error("höchstens " + std::to_string(kMaxMenus) + " Menüs");
  Validator v;
  std::vector<MenuNode> out;
  for (size_t i = 0; i < menus.size(); ++i) {
    const MenuNode& m = menus[i];
    std::string number = std::to_string(i + 1);
    // Unlike a submenu, a top menu may not be disabled either.
    if (!m.id.empty() || !m.accelerator.empty() || m.checked || m.separator || m.disabled)
      return Error("Menü " + number + ": oben sind nur label und items erlaubt");
    MenuNode top;
    top.label = CleanText(m.label, kMaxLabel, false);
    if (top.label.empty()) return Error("Menü " + number + ": label fehlt");
    if (m.items.empty()) return Error("Menü " + Quote(top.label) + " hat keine items");
    auto items = v.Items(m.items, 2);
    if (!items.ok()) return items.error().Wrap("Menü " + Quote(top.label));
    top.items = std::move(items).value();
    out.push_back(std::move(top));
  }
  return out;
}

// Succeeds with an empty list for "null" and "[]"; text that is not JSON, or is JSON of another
// shape, is an error.
Result<std::vector<MenuNode>> ParseWebMenus(std::string_view text) {
  std::vector<MenuNode> decoded;
  try {
    OrderedJson j = OrderedJson::parse(text);
    if (!j.is_null()) decoded = DecodeList(j, 0);
  } catch (...) {
    // A parse error, a wrong type or too deep a nesting: all the same to the page.
    return Error("Menübeschreibung ist kein gültiges JSON-Array");
  }
  // Must come before ValidateMenus, which treats an empty list as an error.
  if (decoded.empty()) return std::vector<MenuNode>{};
  auto menus = ValidateMenus(decoded);
  if (!menus.ok()) return menus.error();
  // Done here and not in ValidateMenus, so other callers of that function have to ask
  // FirstOwnAccelerator themselves.
  if (std::string own = FirstOwn(menus.value()); !own.empty())
    return Error("Kürzel " + own + " gehört der App");
  return menus;
}

std::string FirstOwnAccelerator(const std::vector<MenuNode>& menus) {
  return FirstOwn(menus);
}

OrderedJson SummarizeMenus(const std::vector<MenuNode>& menus) {
  OrderedJson out = OrderedJson::array();
  for (const MenuNode& m : menus)
    out.push_back({{"label", m.label}, {"items", SummarizeItems(m.items)}});
  return out;
}

}  // namespace kolm::shell
