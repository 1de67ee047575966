// The menu bar: GtkMenuBar with one GtkAccelGroup, both replaced as a whole on every change.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {

// The environment is looked at once, on the first call, so setting the variable later has no
// effect. The mutex keeps lines from different threads whole, and the flush lets a reader on a
// pipe see each line at once.
void Trace(const std::string& line) {
  static const bool on = std::getenv("KOLM_SHELL_TRACE") != nullptr;
  if (!on) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Nothing waits for the thread, so fn must own whatever it uses, and name must outlive it, as a
// string literal does. An exception leaving a thread would end the whole process, so it is caught
// and printed here.
void RunDetached(const char* name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Fehler in %s: %s\n", name, e.what());
    } catch (...) {
      std::fprintf(stderr, "Fehler in %s\n", name);
    }
  }).detach();
}

namespace {

// A key with Shift that is not a letter: GTK matches the shifted symbol (Ctrl+Shift+, arrives
// as Ctrl+<), so the accelerator is bound to what the keyboard gives with Shift.
guint ShiftedKeyval(guint keyval) {
  GdkKeymap* map = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint out = keyval;
  // Takes the first key that produces keyval and asks what it gives with Shift in the same group:
  // on a US layout comma becomes less. If the keymap has no such key, keyval comes back unchanged.
  if (map && gdk_keymap_get_entries_for_keyval(map, keyval, &keys, &n) && n > 0) {
    guint shifted = 0;
    if (gdk_keymap_translate_keyboard_state(map, keys[0].keycode, GDK_SHIFT_MASK, keys[0].group,
                                            &shifted, nullptr, nullptr, nullptr))
      out = shifted;
  }
  g_free(keys);
  return out;
}

}  // namespace

// Splits the text at each plus; the last piece is the key and those before it are modifiers.
// "CmdOrCtrl+Shift+z" gives the Control and Shift masks with the key z. On failure it returns
// false and leaves key and mods untouched, which also happens for empty text. Unknown modifier
// names are ignored.
bool AcceleratorToGtk(const std::string& canonical, guint* key, GdkModifierType* mods) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = canonical.find('+', start);
    if (plus == std::string::npos) {
      pieces.push_back(canonical.substr(start));
      break;
    }
    pieces.push_back(canonical.substr(start, plus - start));
    start = plus + 1;
  }
  guint m = 0;
  // Shift is held back because whether it becomes a mask or changes the key depends on the key,
  // which is not known yet.
  bool shift = false;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    // Ctrl stands for Command here, so CmdOrCtrl and Ctrl are the same key.
    if (pieces[i] == "CmdOrCtrl" || pieces[i] == "Ctrl") m |= GDK_CONTROL_MASK;
    if (pieces[i] == "OptionOrAlt") m |= GDK_MOD1_MASK;
    if (pieces[i] == "Shift") shift = true;
  }
  std::string k = pieces.back();
  // Lowers ASCII only, enough for the names below; other letters are lowered by g_unichar_tolower
  // further down.
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const struct {
    const char* name;
    guint key;
  } kNamed[] = {{"up", GDK_KEY_Up},       {"down", GDK_KEY_Down}, {"left", GDK_KEY_Left},
                {"right", GDK_KEY_Right}, {"home", GDK_KEY_Home}, {"end", GDK_KEY_End}};
  guint keyval = 0;
  for (const auto& n : kNamed)
    if (k == n.name) keyval = n.key;
  // "f11" gives n = 11 and so GDK_KEY_F1 + 10, which is F11. A lone "f" is too short for this
  // branch and stays a letter, while "f13" is out of range and is refused below as more than one
  // character.
  if (!keyval && k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = std::atoi(k.c_str() + 1);
    if (n >= 1 && n <= 12) keyval = GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  bool letter = false;
  if (!keyval) {
    gunichar c = g_utf8_get_char_validated(k.c_str(), static_cast<gssize>(k.size()));
    // -1 stands for invalid UTF-8 and -2 for an incomplete character, which is also the answer for
    // an empty key.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) return false;
    // The key must be exactly one character, so an unknown name such as "tab" is refused instead
    // of being bound to its first letter.
    if (g_utf8_next_char(k.c_str()) != k.c_str() + k.size()) return false;
    letter = g_unichar_isalpha(c);
    keyval = gdk_unicode_to_keyval(g_unichar_tolower(c));
  }
  if (shift) {
    // Letters, function keys and the range from Home to End, which includes the arrows, keep Shift
    // as a mask. For other keys Shift goes into the symbol instead and the mask stays off, or the
    // combination would not match.
    if (letter || keyval >= GDK_KEY_F1 || (keyval >= GDK_KEY_Home && keyval <= GDK_KEY_End)) {
      m |= GDK_SHIFT_MASK;
    } else {
      keyval = ShiftedKeyval(keyval);
    }
  }
  *key = keyval;
  *mods = static_cast<GdkModifierType>(m);
  return keyval != 0;
}

namespace {

// One per connected menu item, owned by the signal connection. check records whether the item may
// be cast to a check item.
struct Click {
  std::function<void(bool)> fn;
  bool check;
};

void OnActivate(GtkMenuItem* item, gpointer data) {
  auto* click = static_cast<Click*>(data);
  if (!click->fn) return;
  // A check item has flipped its state before "activate" reaches us.
  bool state = click->check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // The function is copied because Replace can destroy the item, and its Click with it, while the
  // thread is still running.
  RunDetached("menu", [fn = click->fn, state] { fn(state); });
}

void Connect(GtkWidget* item, std::function<void(bool)> fn, bool check) {
  auto* click = new Click{std::move(fn), check};
  // GTK calls the deleter when the handler goes away, at the latest when the item is destroyed, so
  // nobody else may free the Click.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(OnActivate), click,
      [](gpointer d, GClosure*) { delete static_cast<Click*>(d); }, GConnectFlags(0));
}

void AddAccel(GtkWidget* item, GtkAccelGroup* accel, const std::string& canonical) {
  guint key = 0;
  GdkModifierType mods{};
  // A missing or unreadable accelerator leaves the item in place, just without a shortcut.
  if (canonical.empty() || !AcceleratorToGtk(canonical, &key, &mods)) return;
  // The shortcut emits the same "activate" as a click, so both go through OnActivate.
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* Leaf(const char* label, const std::string& accel_text, GtkAccelGroup* accel,
                std::function<void(bool)> fn) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  AddAccel(item, accel, accel_text);
  Connect(item, std::move(fn), false);
  return item;
}

// Returns the item for the parent menu and hands out the empty menu to fill. The item holds the
// menu from here on, so destroying the item takes the submenu along.
GtkWidget* Sub(const std::string& label, GtkAccelGroup* accel, GtkWidget** menu_out) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  *menu_out = menu;
  return item;
}

// Declared ahead because Build and Fill call each other to handle nested submenus.
void Fill(GtkWidget* menu, const std::vector<MenuItem>& items, GtkAccelGroup* accel);

// A kStandard entry inside a submenu takes the default branch and becomes a plain item; Replace
// expands such entries at the top level only.
GtkWidget* Build(const MenuItem& m, GtkAccelGroup* accel) {
  switch (m.kind) {
    case MenuItem::Kind::kSeparator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::kSubmenu: {
      GtkWidget* menu;
      GtkWidget* item = Sub(m.label, accel, &menu);
      Fill(menu, m.items, accel);
      gtk_widget_set_sensitive(item, !m.disabled);
      return item;
    }
    case MenuItem::Kind::kCheck: {
      GtkWidget* item = gtk_check_menu_item_new_with_label(m.label.c_str());
      // Set before connecting: setting the state emits "activate".
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), m.checked);
      AddAccel(item, accel, m.accelerator);
      // true makes OnActivate pass on the new check state; for plain items the callback gets
      // false.
      Connect(item, m.on_click, true);
      gtk_widget_set_sensitive(item, !m.disabled);
      return item;
    }
    default: {
      GtkWidget* item = gtk_menu_item_new_with_label(m.label.c_str());
      AddAccel(item, accel, m.accelerator);
      Connect(item, m.on_click, false);
      gtk_widget_set_sensitive(item, !m.disabled);
      return item;
    }
  }
}

void Fill(GtkWidget* menu, const std::vector<MenuItem>& items, GtkAccelGroup* accel) {
  for (const MenuItem& m : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), Build(m, accel));
}

// Clicks of the window shell's own menus act on the UI thread right away, so they post back to
// the main loop from the click thread.
void OnMainLoop(std::function<void()> fn) {
  // The function moves to the heap because it runs after this call may have returned. GLib frees
  // it through the last argument once the source is removed.
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Where the bar landed, for window tests that look at it.
void TraceBar(GtkWidget* w, GdkRectangle* a, gpointer) {
  // The position is relative to the toplevel window, while width and height come from the
  // allocation.
  gint x = 0, y = 0;
  gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
  Trace("menu-bar " + std::to_string(x) + " " + std::to_string(y) + " " +
        std::to_string(a->width) + " " + std::to_string(a->height));
}

}  // namespace

MenuBar::MenuBar(GtkWindow* window, WebKitWebView* view)
    : window_(window), view_(view), bar_(gtk_menu_bar_new()) {
  g_signal_connect(bar_, "size-allocate", G_CALLBACK(TraceBar), nullptr);
}

// Builds the whole bar from menu: standard entries are expanded by their role, the others go
// through Build. It touches widgets, so it belongs on the main thread.
void MenuBar::Replace(const std::vector<MenuItem>& menu) {
  // Old items first, then the old group (the other order warns).
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar_));
  // The list is a copy of the container's children, so destroying them while walking it is fine;
  // g_list_free then releases just the list.
  for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  // There is no group yet on the first call. Later, the old one must leave the window, or its
  // shortcuts would stay attached beside the new ones.
  if (accel_) {
    gtk_window_remove_accel_group(window_, accel_);
    g_object_unref(accel_);
  }
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);

  GtkWindow* window = window_;
  WebKitWebView* view = view_;
  // Both live as long as the window, and the window outlives its menu bar.
  auto editing = [view](const char* command) {
    // view and command are captured by value because the click comes long after Replace has
    // returned; command must therefore be a string literal.
    return [view, command](bool) {
      OnMainLoop([view, command] { webkit_web_view_execute_editing_command(view, command); });
    };
  };
  // Takes a plain function pointer, so the lambdas passed in cannot capture anything that might be
  // gone by the time of the click.
  auto on_window = [window](void (*fn)(GtkWindow*)) {
    return [window, fn](bool) { OnMainLoop([window, fn] { fn(window); }); };
  };

  for (const MenuItem& m : menu) {
    if (m.kind != MenuItem::Kind::kStandard) {
      gtk_menu_shell_append(GTK_MENU_SHELL(bar_), Build(m, accel_));
      continue;
    }
    GtkWidget* sub;
    GtkWidget* item = Sub(m.label, accel_, &sub);
    GtkMenuShell* shell = GTK_MENU_SHELL(sub);
    // An entry whose role matches none of the branches still appears in the bar, with an empty
    // submenu.
    if (m.role == "app") {
      gtk_menu_shell_append(shell, Leaf("Über KOLM AI", "", accel_, on_window([](GtkWindow* w) {
                                          gtk_show_about_dialog(w, "program-name", "KOLM AI",
                                                                "logo-icon-name", "kolm-desktop",
                                                                nullptr);
                                        })));
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      gtk_menu_shell_append(shell, Leaf("Beenden", "CmdOrCtrl+q", accel_, [](bool) {
                              OnMainLoop([] {
                                // Looked up at click time; without a default application the click
                                // does nothing.
                                if (GApplication* app = g_application_get_default())
                                  g_application_quit(app);
                              });
                            }));
    } else if (m.role == "edit") {
      gtk_menu_shell_append(shell, Leaf("Rückgängig", "CmdOrCtrl+z", accel_, editing("Undo")));
      gtk_menu_shell_append(shell,
                            Leaf("Wiederholen", "CmdOrCtrl+Shift+z", accel_, editing("Redo")));
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      gtk_menu_shell_append(shell, Leaf("Ausschneiden", "CmdOrCtrl+x", accel_, editing("Cut")));
      gtk_menu_shell_append(shell, Leaf("Kopieren", "CmdOrCtrl+c", accel_, editing("Copy")));
      gtk_menu_shell_append(shell, Leaf("Einfügen", "CmdOrCtrl+v", accel_, editing("Paste")));
      gtk_menu_shell_append(shell,
                            Leaf("Alles auswählen", "CmdOrCtrl+a", accel_, editing("SelectAll")));
    } else if (m.role == "window") {
      gtk_menu_shell_append(shell, Leaf("Minimieren", "CmdOrCtrl+m", accel_,
                                        on_window([](GtkWindow* w) { gtk_window_iconify(w); })));
      gtk_menu_shell_append(shell, Leaf("Zoomen", "", accel_, on_window([](GtkWindow* w) {
                                          if (gtk_window_is_maximized(w))
                                            gtk_window_unmaximize(w);
                                          else
                                            gtk_window_maximize(w);
                                        })));
      gtk_menu_shell_append(
          shell, Leaf("Vollbild", "f11", accel_, on_window([](GtkWindow* w) {
                        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
                        // The state is read from the window at each click, not remembered, so a
                        // change made through the window manager counts too. A window without a
                        // GdkWindow yet is taken as not fullscreen.
                        bool full = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN);
                        if (full)
                          gtk_window_unfullscreen(w);
                        else
                          gtk_window_fullscreen(w);
                      })));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_), item);
  }
  // New GTK widgets start hidden, so the bar has to be shown again after each rebuild.
  gtk_widget_show_all(bar_);

  std::string labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar_));
  for (GList* l = items; l; l = l->next) {
    // Read back from the widgets, so the trace shows what the bar really holds: items A and B give
    // "menu A|B".
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    labels += std::string(labels.empty() ? "" : "|") + (label ? label : "");
  }
  g_list_free(items);
  Trace("menu " + labels);
}

}  // namespace kolm::platform::gtk
