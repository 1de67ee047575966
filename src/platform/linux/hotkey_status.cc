/*
 * Turns what is known about the display session, the key grabs and the portal's answer into a
 * status: a state, the channel, a German message and an active flag per key. DescribeHotkeys picks
 * one of three builders, for X11, for no portal and for a portal answer; they all start from
 * Unbound, where no key is active, and then fill in what the facts allow. The order of
 * FixedHotkeys ties it together, because the keys of the status and the X11 grab results are
 * matched to it by index.
 */
#include "platform/linux/hotkey_status.h"

#include <algorithm>

#include "base/key_label.h"

namespace kolm::platform {
namespace {

// Finishes a sentence that ends in "; ", so it starts in lower case.
const char kOnlyInWindow[] = "die Kürzel wirken nur, solange das Fenster von KOLM AI aktiv ist.";

// The first name of XDG_CURRENT_DESKTOP ("ubuntu:GNOME" is GNOME's family) as users know it.
enum class DesktopKind { kKde, kGnome, kOther, kUnknown };

// Reads the colon-separated names from left to right. KDE or GNOME wins wherever it stands, while
// the first other name is only remembered: "ubuntu:GNOME" notes "ubuntu" and then returns kGnome.
// The caller must pass an empty name, and it is meant for display only with kOther; "X-Cinnamon"
// gives "Cinnamon".
DesktopKind KindOf(std::string_view desktop, std::string* name) {
  // start may equal the size, which yields one last empty part. Thus "" takes one pass and ":"
  // two, both without a name, and end + 1 then ends the loop.
  for (size_t start = 0; start <= desktop.size();) {
    size_t end = std::min(desktop.find(':', start), desktop.size());
    std::string_view part = desktop.substr(start, end - start);
    if (part == "KDE") return DesktopKind::kKde;
    if (part.starts_with("GNOME")) return DesktopKind::kGnome;
    if (name->empty() && !part.empty()) *name = part.starts_with("X-") ? part.substr(2) : part;
    start = end + 1;
  }
  return name->empty() ? DesktopKind::kUnknown : DesktopKind::kOther;
}

// Where no key can be had globally, the desktop's own shortcut settings can start the commands.
std::string OwnKeysHint(std::string_view desktop) {
  const auto& keys = FixedHotkeys();
  std::string name;
  std::string where;
  switch (KindOf(desktop, &name)) {
    case DesktopKind::kKde:
      where = "in KDE Plasma: Systemeinstellungen → Tastatur → Kurzbefehle";
      break;
    case DesktopKind::kGnome:
      where =
          "in GNOME: Einstellungen → Tastatur → Tastenkombinationen → Eigene Tastenkombinationen";
      break;
    case DesktopKind::kOther:
      where = "in den Tastatureinstellungen von " + name;
      break;
    case DesktopKind::kUnknown:
      where = "in den Tastatureinstellungen der Arbeitsumgebung";
      break;
  }
  // Names the first two entries of FixedHotkeys by index, so the table needs at least two, and a
  // third would not show up in this sentence.
  return "Für Tastenkürzel aus jedem Programm richte eigene Tastenkombinationen für die Befehle " +
         keys[0].command + " und " + keys[1].command + " ein (" + where + ").";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Lists the keys in the order of FixedHotkeys with their default labels. The builders rely on that
// order when they index st.keys.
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
    // A grab list shorter than the keys counts the rest as not grabbed instead of reading past its
    // end.
    st.keys[i].active = i < grabbed.size() && grabbed[i];
    if (!st.keys[i].active) taken.push_back(st.keys[i].label);
  }
  if (taken.empty()) {
    st.state = "active";
  } else {
    // With two keys, one taken gives "partial" and two give "unavailable".
    st.state = taken.size() == st.keys.size() ? "unavailable" : "partial";
    st.message = "Von einem anderen Programm belegt: " + Join(taken);
  }
  return st;
}

HotkeyStatus WithoutPortal(KeySession session, std::string_view desktop) {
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
    // Only kOther gets here, as DescribeHotkeys sends kX11 to FromX11 first.
    default:
      st.message = std::string("In dieser Sitzung sind keine globalen Tastenkürzel möglich; ") +
                   kOnlyInWindow;
  }
  st.message += " " + OwnKeysHint(desktop);
  return st;
}

HotkeyStatus FromPortal(const PortalOutcome& outcome, std::string_view desktop) {
  HotkeyStatus st = Unbound("portal");
  switch (outcome.kind) {
    case PortalOutcome::Kind::kNoPortal:
      return st;  // not reached: the caller handles it
    case PortalOutcome::Kind::kPending:
      // Not "unavailable", because the answer is still to come.
      st.state = "off";
      st.message =
          "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei "
          "womöglich nach.";
      return st;
    case PortalOutcome::Kind::kRefused:
      st.state = "unavailable";
      st.message = "Die globalen Tastenkürzel wurden in der Arbeitsumgebung abgelehnt. " +
                   OwnKeysHint(desktop);
      return st;
    case PortalOutcome::Kind::kFailed:
      st.state = "unavailable";
      // The bus's text goes in parentheses only when there is one, so an empty error leaves no
      // "()" behind.
      st.message = "Die Arbeitsumgebung konnte die globalen Tastenkürzel nicht einrichten" +
                   (outcome.error.empty() ? std::string() : " (" + outcome.error + ")") + ". " +
                   OwnKeysHint(desktop);
      return st;
    case PortalOutcome::Kind::kBound:
      break;
  }
  const auto& fixed = FixedHotkeys();
  std::vector<std::string> missing;
  for (size_t i = 0; i < fixed.size(); ++i) {
    // Matched by id, not by position: the portal may list the keys in another order or add ids
    // unknown here, which are skipped. If an id came twice with a key, the later trigger would
    // stay as the label.
    for (const auto& b : outcome.bound) {
      // A shortcut listed without a key fires nothing (a desktop lists one whose key another
      // program holds that way); the key may be another than the one asked for: show the real one.
      if (b.id != fixed[i].portal_id || b.trigger.empty()) continue;
      st.keys[i].active = true;
      st.keys[i].label = b.trigger;
    }
    // The label is replaced only together with active, so a missing key is still named by its
    // default label.
    if (!st.keys[i].active) missing.push_back(st.keys[i].label);
  }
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
    st.message =
        "Die Arbeitsumgebung hat keine globalen Tastenkürzel vergeben. " + OwnKeysHint(desktop);
  }
  return st;
}

}  // namespace

// The GDK type decides first; the two environment values only tell plain X11 from XWayland. With
// an empty type the result is kOther even when both values point to Wayland.
KeySession ClassifySession(std::string_view gdk_type, std::string_view wayland_display,
                           std::string_view session_type) {
  if (gdk_type == "GdkWaylandDisplay") return KeySession::kWayland;
  if (gdk_type != "GdkX11Display") return KeySession::kOther;
  // GDK_BACKEND=x11 in a Wayland session still leaves one of the two behind.
  if (!wayland_display.empty() || session_type == "wayland") return KeySession::kXWayland;
  return KeySession::kX11;
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// order counts: see Unbound and OwnKeysHint.
const std::vector<FixedHotkey>& FixedHotkeys() {
  static const std::vector<FixedHotkey> keys = {
      {1, KeyComboLabel(true, true, false, false, "j"), "composer", "Composer öffnen",
       "CTRL+SHIFT+j", "kolm-desktop --composer"},
      {2, KeyComboLabel(true, false, false, false, ","), "settings", "Einstellungen öffnen",
       "CTRL+comma", "kolm-desktop --settings"},
  };
  return keys;
}

HotkeyStatus DescribeHotkeys(const HotkeyFacts& facts) {
  if (facts.session == KeySession::kX11) return FromX11(facts.grabbed);
  // The session is checked before the portal, so kOther ends here even with a kBound outcome. What
  // is left for FromPortal is kWayland or kXWayland with a portal that exists.
  if (facts.session == KeySession::kOther || facts.portal.kind == PortalOutcome::Kind::kNoPortal)
    return WithoutPortal(facts.session, facts.desktop);
  return FromPortal(facts.portal, facts.desktop);
}

}  // namespace kolm::platform
