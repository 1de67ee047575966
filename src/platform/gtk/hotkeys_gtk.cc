// Global hotkeys through keybinder (X11 only). Cooked accelerators are off, otherwise no Shift
// combination fires.
#include <keybinder.h>

#include <cstring>

#include "base/key_label.h"
#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

std::function<void(int)>* handler = nullptr;  // main thread only

void OnKey(const char*, void* data) {
  int number = GPOINTER_TO_INT(data);
  if (!handler || !*handler) return;
  RunDetached("hotkey", [fn = *handler, number] { fn(number); });
}

}  // namespace

HotkeyStatus InstallHotkeys(std::function<void(int)> on_hotkey) {
  HotkeyStatus st;
  const struct {
    int number;
    const char* accel;
    std::string label;
  } keys[] = {{1, "<Ctrl><Shift>j", KeyComboLabel(true, true, false, false, "j")},
              {2, "<Ctrl>comma", KeyComboLabel(true, false, false, false, ",")}};
  for (const auto& k : keys) st.keys.push_back({k.number, k.label, false});
  GdkDisplay* display = gdk_display_get_default();
  // Checked by type name: the X11 headers would clash with our Status.
  if (!display || std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
    st.state = "unavailable";
    st.message =
        "Globale Tastenkürzel sind in dieser Sitzung (Wayland) nicht möglich; die Kürzel "
        "wirken nur, solange das Fenster von KOLM AI aktiv ist.";
    return st;
  }
  if (!handler) {
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
    handler = new std::function<void(int)>();
  }
  *handler = std::move(on_hotkey);
  std::string taken;
  int active = 0;
  for (size_t i = 0; i < st.keys.size(); ++i) {
    bool ok = keybinder_bind(keys[i].accel, OnKey, GINT_TO_POINTER(keys[i].number));
    st.keys[i].active = ok;
    if (ok) {
      ++active;
    } else {
      taken += (taken.empty() ? "" : ", ") + keys[i].label;
    }
  }
  if (active == static_cast<int>(st.keys.size())) {
    st.state = "active";
  } else {
    st.state = active ? "partial" : "unavailable";
    st.message = "Von einem anderen Programm belegt: " + taken;
  }
  return st;
}

}  // namespace kolm::platform::gtk
