/*
 * Turns the facts about a session into a status and a German message for the fixed hotkeys.
 * DescribeHotkeys chooses between the X11 grab results, the case without a portal and the portal's
 * answer. Each path starts from Unbound, which lists the keys as inactive in the order of
 * FixedHotkeys, and then fills in the state, the message and the keys that work. Because the order
 * is shared, one index serves both lists.
 */
#include "platform/linux/hotkey_status.h"

#include "base/key_label.h"

namespace kolm::platform {
namespace {

const char kOnlyInWindow[] = "die Kürzel wirken nur, solange das Fenster von KOLM AI aktiv ist.";

// Where no key can be had globally, the desktop's own shortcut settings can start the commands.
std::string OwnKeysHint() {
  // Both entries are read by index, so FixedHotkeys must keep at least two.
  const auto& keys = FixedHotkeys();
  return "Für Tastenkürzel aus jedem Programm richte eigene Tastenkombinationen für die Befehle " +
         keys[0].command + " und " + keys[1].command +
         " ein (in GNOME: Einstellungen → Tastatur → Tastenkombinationen → Eigene "
         "Tastenkombinationen).";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Leaves state and message to the caller; only via and the inactive keys are set.
HotkeyStatus Unbound(std::string via) {
  HotkeyStatus st;
  st.via = std::move(via);
  for (const auto& k : FixedHotkeys()) st.keys.push_back({k.number, k.label, false});
  return st;
}

HotkeyStatus FromX11(const std::vector<bool>& grabbed) {
  HotkeyStatus st = Unbound("x11");
  std::vector<std::string> taken;
  for (size_t i = 0; i < st.keys.size(); ++i) {
    // The bounds check comes first because operator[] does not check. A key without a result
    // counts as not grabbed.
    st.keys[i].active = i < grabbed.size() && grabbed[i];
    if (!st.keys[i].active) taken.push_back(st.keys[i].label);
  }
  if (taken.empty()) {
    st.state = "active";
  } else {
    // With two keys, both taken gives "unavailable" and one taken gives "partial".
    st.state = taken.size() == st.keys.size() ? "unavailable" : "partial";
    st.message = "Von einem anderen Programm belegt: " + Join(taken);
  }
  return st;
}

HotkeyStatus WithoutPortal(KeySession session) {
  HotkeyStatus st = Unbound("");
  st.state = "unavailable";
  switch (session) {
    case KeySession::kWayland:
      st.message = std::string("Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an; ") +
                   kOnlyInWindow;
      break;
    case KeySession::kXWayland:
      // Keybinder would report success here, but its grabs fire only over X11 windows.
      st.message =
          "Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an, und über XWayland wirken "
          "sie nur, solange ein X11-Fenster aktiv ist; die Kürzel wirken deshalb nur im Fenster "
          "von KOLM AI.";
      break;
    // Reached for kOther; DescribeHotkeys sends kX11 to FromX11 before it gets here.
    default:
      st.message = std::string("In dieser Sitzung sind keine globalen Tastenkürzel möglich; ") +
                   kOnlyInWindow;
  }
  st.message += " " + OwnKeysHint();
  return st;
}

HotkeyStatus FromPortal(const PortalOutcome& outcome) {
  HotkeyStatus st = Unbound("portal");
  // Every kind but kBound returns from the switch, so the code after it can rely on an answer from
  // the portal.
  switch (outcome.kind) {
    case PortalOutcome::Kind::kNoPortal:
      return st;  // not reached: the caller handles it
    case PortalOutcome::Kind::kPending:
      st.state = "off";
      st.message =
          "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei "
          "womöglich nach.";
      return st;
    case PortalOutcome::Kind::kRefused:
      st.state = "unavailable";
      st.message =
          "Die globalen Tastenkürzel wurden in der Arbeitsumgebung abgelehnt. " + OwnKeysHint();
      return st;
    case PortalOutcome::Kind::kFailed:
      st.state = "unavailable";
      // The bus's text goes in brackets only when there is one, which avoids an empty "()".
      st.message = "Die Arbeitsumgebung konnte die globalen Tastenkürzel nicht einrichten" +
                   (outcome.error.empty() ? std::string() : " (" + outcome.error + ")") + ". " +
                   OwnKeysHint();
      return st;
    case PortalOutcome::Kind::kBound:
      break;
  }
  const auto& fixed = FixedHotkeys();
  std::vector<std::string> missing;
  for (size_t i = 0; i < fixed.size(); ++i) {
    for (const auto& b : outcome.bound) {
      // Bindings are matched by id, not by position, so their order does not matter and unknown
      // ids have no effect. With settings bound to "" and composer to "Ctrl+Alt+J", key 1 shows
      // Ctrl+Alt+J and key 2 keeps its own label.
      if (b.id != fixed[i].portal_id) continue;
      st.keys[i].active = true;
      // The desktop may have given another key than the one asked for; show the real one.
      if (!b.trigger.empty()) st.keys[i].label = b.trigger;
    }
    if (!st.keys[i].active) missing.push_back(st.keys[i].label);
  }
  // Of two keys, none missing is "active", one is "partial" and both is "unavailable"; only the
  // last adds the hint about own shortcuts.
  if (missing.empty()) {
    st.state = "active";
    st.message =
        "Die Arbeitsumgebung stellt die globalen Tastenkürzel bereit; ändern lassen sie "
        "sich in ihren Einstellungen.";
  } else if (missing.size() < fixed.size()) {
    st.state = "partial";
    st.message = "Von der Arbeitsumgebung nicht vergeben: " + Join(missing);
  } else {
    st.state = "unavailable";
    st.message = "Die Arbeitsumgebung hat keine globalen Tastenkürzel vergeben. " + OwnKeysHint();
  }
  return st;
}

}  // namespace

KeySession ClassifySession(std::string_view gdk_type, std::string_view wayland_display,
                           std::string_view session_type) {
  if (gdk_type == "GdkWaylandDisplay") return KeySession::kWayland;
  // The environment values only tell X11 from XWayland; for any other display type they are
  // ignored.
  if (gdk_type != "GdkX11Display") return KeySession::kOther;
  // GDK_BACKEND=x11 in a Wayland session still leaves one of the two behind.
  if (!wayland_display.empty() || session_type == "wayland") return KeySession::kXWayland;
  return KeySession::kX11;
}

const std::vector<FixedHotkey>& FixedHotkeys() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<FixedHotkey> keys = {
      {1, KeyComboLabel(true, true, false, false, "j"), "composer", "Composer öffnen",
       "CTRL+SHIFT+j", "kolm-desktop --composer"},
      {2, KeyComboLabel(true, false, false, false, ","), "settings", "Einstellungen öffnen",
       "CTRL+comma", "kolm-desktop --settings"},
  };
  return keys;
}

HotkeyStatus DescribeHotkeys(const HotkeyFacts& facts) {
  // The order of these checks matters: X11 never consults the portal, and kOther ignores even a
  // bound one. FromPortal is therefore left with Wayland and XWayland sessions that have a portal.
  if (facts.session == KeySession::kX11) return FromX11(facts.grabbed);
  if (facts.session == KeySession::kOther || facts.portal.kind == PortalOutcome::Kind::kNoPortal)
    return WithoutPortal(facts.session);
  return FromPortal(facts.portal);
}

}  // namespace kolm::platform
