/*
 * Feeds hand-made facts to ClassifySession and DescribeHotkeys and compares the results, mostly as
 * whole German messages, so no display or session bus is needed. The first two tests walk tables
 * of sessions and outcomes with the desktop left empty, which leads to the general hint in
 * kOwnKeys. The last one varies the desktop and checks the place that the hint names. A change of
 * wording in the status code therefore has to be made here as well.
 */
#include "platform/linux/hotkey_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolm::platform {
namespace {

TEST(HotkeyStatusTest, SessionKinds) {
  // The "tty" row shows that a session type other than "wayland" leaves X11 as it is. In the last
  // row both Wayland values are set but the GDK type is empty, and the type has the say: kOther.
  const struct {
    const char *gdk, *wayland, *type;
    KeySession want;
  } cases[] = {
      {"GdkX11Display", "", "x11", KeySession::kX11},
      {"GdkX11Display", "", "", KeySession::kX11},
      {"GdkX11Display", "", "tty", KeySession::kX11},
      // GDK_BACKEND=x11 inside a Wayland session: either trace gives it away.
      {"GdkX11Display", "wayland-0", "", KeySession::kXWayland},
      {"GdkX11Display", "", "wayland", KeySession::kXWayland},
      {"GdkWaylandDisplay", "wayland-0", "wayland", KeySession::kWayland},
      {"GdkWaylandDisplay", "", "", KeySession::kWayland},
      {"GdkBroadwayDisplay", "", "", KeySession::kOther},
      {"", "wayland-0", "wayland", KeySession::kOther},
  };
  // The rows have no names, so a failure prints the three inputs instead.
  for (const auto& c : cases)
    EXPECT_EQ(ClassifySession(c.gdk, c.wayland, c.type), c.want)
        << c.gdk << " / " << c.wayland << " / " << c.type;
}

// What OwnKeysHint returns for an empty desktop, written out in full: a changed command in
// FixedHotkeys makes the tests that use it fail.
const char kOwnKeys[] =
    "Für Tastenkürzel aus jedem Programm richte eigene Tastenkombinationen für die Befehle "
    "kolm-desktop --composer und kolm-desktop --settings ein (in den Tastatureinstellungen der "
    "Arbeitsumgebung).";

// The defaults let a row give just the kind. The fields are filled whatever the kind is, so a row
// can also pair a kind with an empty list or an empty error.
PortalOutcome Portal(PortalOutcome::Kind kind, std::vector<PortalOutcome::Bound> bound = {},
                     std::string error = {}) {
  PortalOutcome o;
  o.kind = kind;
  o.bound = std::move(bound);
  o.error = std::move(error);
  return o;
}

TEST(HotkeyStatusTest, EachCaseTellsWhatWorks) {
  using K = PortalOutcome::Kind;
  // A std::string, because the rows append it to string literals with +, which two character
  // arrays do not allow.
  const std::string own = kOwnKeys;
  const std::string portal_active =
      "Die Arbeitsumgebung stellt die globalen Tastenkürzel bereit; ändern lassen sie sich in "
      "ihren Einstellungen.";
  const struct {
    const char* name;
    // Given in member order: session, grabbed, portal, desktop. The rows stop before desktop, so
    // it stays empty. The row for neither X11 nor Wayland passes a kBound portal on purpose of the
    // order in DescribeHotkeys: the session must win, and the message is that of WithoutPortal.
    HotkeyFacts facts;
    std::string state, via, message;
    // One flag per fixed key, composer first. The row that binds both lists "settings" before
    // "composer" and still expects the new trigger on key 1, which holds only if the bindings are
    // matched by id.
    std::vector<bool> active;
    // Just one row sets this: there the portal answers "Ctrl+Alt+J" for the composer, and
    // FromPortal puts that trigger in place of the default label. Rows without a bound key keep
    // the default, since an inactive key does not lose its label.
    std::string composer = "Umschalt+Strg+J";  // the label of key 1; key 2 is always "Strg+,"
  } cases[] = {
      // clang-format off
      {"X11, both grabbed", {KeySession::kX11, {true, true}, {}},
       "active", "x11", "", {true, true}},
      {"X11, one taken", {KeySession::kX11, {true, false}, {}},
       "partial", "x11", "Von einem anderen Programm belegt: Strg+,", {true, false}},
      {"X11, both taken", {KeySession::kX11, {false, false}, {}},
       "unavailable", "x11", "Von einem anderen Programm belegt: Umschalt+Strg+J, Strg+,",
       {false, false}},
      {"Wayland without portal", {KeySession::kWayland, {}, Portal(K::kNoPortal)},
       "unavailable", "",
       "Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an; die Kürzel wirken nur, "
       "solange das Fenster von KOLM AI aktiv ist. " + own, {false, false}},
      {"XWayland without portal", {KeySession::kXWayland, {}, Portal(K::kNoPortal)},
       "unavailable", "",
       "Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an, und über XWayland wirken sie "
       "nur, solange ein X11-Fenster aktiv ist; die Kürzel wirken deshalb nur im Fenster von "
       "KOLM AI. " + own, {false, false}},
      {"neither X11 nor Wayland", {KeySession::kOther, {}, Portal(K::kBound)},
       "unavailable", "",
       "In dieser Sitzung sind keine globalen Tastenkürzel möglich; die Kürzel wirken nur, solange "
       "das Fenster von KOLM AI aktiv ist. " + own, {false, false}},
      {"portal asked", {KeySession::kWayland, {}, Portal(K::kPending)},
       "off", "portal",
       "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei womöglich nach.",
       {false, false}},
      {"portal bound both, one with its own trigger",
       {KeySession::kWayland, {}, Portal(K::kBound, {{"settings", "Strg+,"}, {"composer", "Ctrl+Alt+J"}})},
       "active", "portal", portal_active, {true, true}, "Ctrl+Alt+J"},
      {"XWayland uses the portal too",
       {KeySession::kXWayland, {}, Portal(K::kBound, {{"composer", "Umschalt+Strg+J"}, {"settings", "Strg+,"}})},
       "active", "portal", portal_active, {true, true}},
      {"portal bound one", {KeySession::kWayland, {}, Portal(K::kBound, {{"composer", "Umschalt+Strg+J"}})},
       "partial", "portal", "Von der Arbeitsumgebung nicht vergeben: Strg+,", {true, false}},
      // A desktop lists a shortcut whose key another program holds without a key: it fires
      // nothing, whatever the list says.
      {"portal listed one without a key",
       {KeySession::kWayland, {}, Portal(K::kBound, {{"composer", "Umschalt+Strg+J"}, {"settings", ""}})},
       "partial", "portal", "Von der Arbeitsumgebung nicht vergeben: Strg+,", {true, false}},
      {"portal listed both without keys",
       {KeySession::kWayland, {}, Portal(K::kBound, {{"composer", ""}, {"settings", ""}})},
       "unavailable", "portal",
       "Die Arbeitsumgebung hat keine globalen Tastenkürzel vergeben. " + own, {false, false}},
      {"portal bound none, and an id not ours",
       {KeySession::kWayland, {}, Portal(K::kBound, {{"other", "F1"}})},
       "unavailable", "portal",
       "Die Arbeitsumgebung hat keine globalen Tastenkürzel vergeben. " + own, {false, false}},
      {"portal refused", {KeySession::kWayland, {}, Portal(K::kRefused)},
       "unavailable", "portal",
       "Die globalen Tastenkürzel wurden in der Arbeitsumgebung abgelehnt. " + own, {false, false}},
      {"portal failed with a text",
       {KeySession::kWayland, {}, Portal(K::kFailed, {}, "Timeout was reached")},
       "unavailable", "portal",
       "Die Arbeitsumgebung konnte die globalen Tastenkürzel nicht einrichten (Timeout was "
       "reached). " + own, {false, false}},
      {"portal failed without one", {KeySession::kWayland, {}, Portal(K::kFailed)},
       "unavailable", "portal",
       "Die Arbeitsumgebung konnte die globalen Tastenkürzel nicht einrichten. " + own,
       {false, false}},
      // clang-format on
  };
  for (const auto& c : cases) {
    // Names the row in each failure below, as the checks are shared by the whole table.
    SCOPED_TRACE(c.name);
    HotkeyStatus st = DescribeHotkeys(c.facts);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.via, c.via);
    EXPECT_EQ(st.message, c.message);
    // Stops the test on a wrong size, because the loop below indexes both keys.
    ASSERT_EQ(st.keys.size(), 2u);
    // Key 2 has the same label in all rows: where the portal binds it, the trigger is "Strg+," as
    // well, and elsewhere the default stays.
    const std::string labels[] = {c.composer, "Strg+,"};
    for (size_t i = 0; i < 2; ++i) {
      // Numbers start at 1 and indexes at 0, so index 0 must hold key 1.
      EXPECT_EQ(st.keys[i].number, static_cast<int>(i) + 1);
      EXPECT_EQ(st.keys[i].active, c.active[i]) << "key " << i + 1;
      EXPECT_EQ(st.keys[i].label, labels[i]) << "key " << i + 1;
    }
  }
}

// The way to keys of one's own is named in the desktop the session says it has.
TEST(HotkeyStatusTest, HintNamesTheSessionsDesktop) {
  // The message for Wayland without a portal up to the opening parenthesis. A row adds the place,
  // and the check closes it with ").".
  const std::string lead =
      "Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an; die Kürzel wirken nur, "
      "solange das Fenster von KOLM AI aktiv ist. Für Tastenkürzel aus jedem Programm richte "
      "eigene Tastenkombinationen für die Befehle kolm-desktop --composer und kolm-desktop "
      "--settings ein (";
  const struct {
    // The rows follow KindOf: in "ubuntu:GNOME" a later name beats the first,
    // "GNOME-Flashback:GNOME" already matches by prefix at its first part, "X-Cinnamon" loses its
    // "X-", and ":" holds two empty names, which count as no name, like "".
    const char *desktop, *where;
  } cases[] = {
      {"KDE", "in KDE Plasma: Systemeinstellungen → Tastatur → Kurzbefehle"},
      {"GNOME", "in GNOME: Einstellungen → Tastatur → Tastenkombinationen → Eigene "
                "Tastenkombinationen"},
      {"ubuntu:GNOME", "in GNOME: Einstellungen → Tastatur → Tastenkombinationen → Eigene "
                       "Tastenkombinationen"},
      {"GNOME-Flashback:GNOME", "in GNOME: Einstellungen → Tastatur → Tastenkombinationen → "
                                "Eigene Tastenkombinationen"},
      {"XFCE", "in den Tastatureinstellungen von XFCE"},
      {"X-Cinnamon", "in den Tastatureinstellungen von Cinnamon"},
      {":", "in den Tastatureinstellungen der Arbeitsumgebung"},
      {"", "in den Tastatureinstellungen der Arbeitsumgebung"},
  };
  for (const auto& c : cases) {
    // kNoPortal on Wayland leads to WithoutPortal, which adds the hint after a fixed sentence, so
    // only the desktop changes the text from row to row.
    HotkeyFacts facts{KeySession::kWayland, {}, Portal(PortalOutcome::Kind::kNoPortal), c.desktop};
    EXPECT_EQ(DescribeHotkeys(facts).message, lead + c.where + ").") << c.desktop;
  }
  // Refusals and failures of the portal point the same way.
  HotkeyFacts refused{KeySession::kWayland, {}, Portal(PortalOutcome::Kind::kRefused), "KDE"};
  // Searches for the KDE path alone, because a refusal opens with a different sentence than lead.
  EXPECT_NE(DescribeHotkeys(refused).message.find("Systemeinstellungen → Tastatur → Kurzbefehle"),
            std::string::npos);
}

}  // namespace
}  // namespace kolm::platform
