// The instance rail: one button per instance (favicon, else the host's initial), the active one
// outlined, and a toggle between a pinned rail and one that shows when the pointer touches the
// left edge. The slide follows the desktop's animation setting (off = reduced motion).
#include <curl/curl.h>
#include <gtk/gtk-a11y.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

// Width requested for the rail's box in pixels, and also the pointer distance at which OnPointer
// hides a revealed rail or arms a hidden one again; changing it moves both.
constexpr int kRailWidth = 64;
// 1 << 20 is 1048576 bytes, 1 MiB; Collect refuses any chunk that would take the body past it.
constexpr size_t kMaxFavicon = 1 << 20;

// RailCollapsed and SetRailCollapsed both go through this path, so they read and write the same
// file.
std::string PrefsPath() {
  gchar* p = g_build_filename(g_get_user_config_dir(), "Kolm", "shell.ini", nullptr);
  std::string out = p;
  g_free(p);
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Instance {
  std::string address, host, port, favicon;
};

// Host, port (the scheme's own when not written) and favicon address of an instance; empty host
// when it has none.
Instance ParseInstance(const std::string& address) {
  // The address is filled in before any parsing, so a failed parse still returns it, with an empty
  // host; Rebuild drops such entries.
  Instance in{address, {}, {}, {}};
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return in;
  char* h = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK && h) in.host = h;
  curl_free(h);
  char* p = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) in.port = p;
  curl_free(p);
  curl_url_set(u.get(), CURLUPART_PATH, "/favicon.ico", 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* f = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &f, 0) == CURLUE_OK && f) in.favicon = f;
  curl_free(f);
  return in;
}

std::string Initial(const std::string& host) {
  // The length is that of the first UTF-8 character in bytes, so a multi-byte letter is not cut in
  // half. The host must not be empty, which Rebuild ensures.
  gchar* up = g_utf8_strup(host.c_str(), g_utf8_next_char(host.c_str()) - host.c_str());
  std::string out = up;
  g_free(up);
  return out;
}

// Label and tooltip of each button: the host's initial and the host, unless another instance
// has the same host; then the port and host:port, and the whole address when even those match.
// Instances on one host share their favicon, so only a host of its own gets one.
struct Face {
  std::string label, tooltip;
  // Set when the label is a port number; Rebuild then adds the "port" style class, whose smaller
  // font fits the digits on the button.
  bool port = false;
  bool icon = false;
};

// Returns one face per instance in the same order; Rebuild relies on the matching indices. For
// a.example, b.example:8443 and b.example:9443 the labels are "A", "8443" and "9443", and only the
// first may get an icon.
std::vector<Face> Faces(const std::vector<Instance>& all) {
  std::vector<Face> out;
  for (const Instance& in : all) {
    // Each instance also meets itself in the inner loop, so a count of 1 means that no other
    // instance shares the value.
    int same_host = 0, same_port = 0;
    for (const Instance& other : all) {
      if (other.host != in.host) continue;
      ++same_host;
      if (other.port == in.port) ++same_port;
    }
    if (same_host == 1)
      out.push_back({Initial(in.host), in.host, false, true});
    else if (same_port == 1)
      out.push_back({in.port, in.host + ":" + in.port, true, false});
    else
      out.push_back({Initial(in.host), in.address, false, false});
  }
  return out;
}

// A rail button tells screen readers what a plain button's accessible cannot: the active
// instance as selected, the pinned rail as a pressed toggle.
enum RailStates { kSelectable = 1, kSelected = 2, kPressed = 4 };
// Key under which SetRailStates keeps the RailStates bits on the button itself; RailButtonStates
// reads them back when assistive technology asks.
constexpr char kStatesKey[] = "kolm-a11y-states";

struct RailButtonAccessible {
  // GObject requires the parent instance to be the first member, as the casts between the types
  // depend on it; the same holds for the class struct and for RailButton below.
  GtkButtonAccessible parent;
};
struct RailButtonAccessibleClass {
  GtkButtonAccessibleClass parent_class;
};
G_DEFINE_TYPE(RailButtonAccessible, rail_button_accessible, GTK_TYPE_BUTTON_ACCESSIBLE)

AtkStateSet* RailButtonStates(AtkObject* obj) {
  // The parent's set comes first, so ordinary button states such as focus and sensitivity survive.
  // The call hands over a new reference, which goes on to the caller.
  AtkStateSet* set = ATK_OBJECT_CLASS(rail_button_accessible_parent_class)->ref_state_set(obj);
  // An accessible can outlive its widget; the lookup then gives null and no extra states are
  // added.
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  int states = w ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kStatesKey)) : 0;
  if (states & kSelectable) atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
  if (states & kSelected) atk_state_set_add_state(set, ATK_STATE_SELECTED);
  if (states & kPressed) {
    atk_state_set_add_state(set, ATK_STATE_PRESSED);
    atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  return set;
}

void rail_button_accessible_class_init(RailButtonAccessibleClass* c) {
  ATK_OBJECT_CLASS(c)->ref_state_set = RailButtonStates;
}
void rail_button_accessible_init(RailButtonAccessible*) {}

struct RailButton {
  GtkButton parent;
};
struct RailButtonClass {
  GtkButtonClass parent_class;
};
G_DEFINE_TYPE(RailButton, rail_button, GTK_TYPE_BUTTON)

void rail_button_class_init(RailButtonClass* c) {
  // The accessible type has to be set in class init and must derive from the parent widget's
  // accessible type, which is why RailButtonAccessible extends GtkButtonAccessible.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(c), rail_button_accessible_get_type());
}
void rail_button_init(RailButton*) {}

// The explicit accessible name keeps the button readable when its label is only a glyph, or is
// gone after SetIcon. The returned reference is floating and is taken by the container the button
// is packed into.
GtkWidget* NewRailButton(const char* label, const char* name, AtkRole role) {
  GtkWidget* b = GTK_WIDGET(g_object_new(rail_button_get_type(), "label", label, nullptr));
  AtkObject* a = gtk_widget_get_accessible(b);
  atk_object_set_name(a, name);
  atk_object_set_role(a, role);
  return b;
}

// Sets the states and tells listening screen readers of those that changed.
void SetRailStates(GtkWidget* b, int states) {
  int before = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), kStatesKey));
  // Stored before the notifications go out, so a screen reader that queries the button in response
  // already gets the new states.
  g_object_set_data(G_OBJECT(b), kStatesKey, GINT_TO_POINTER(states));
  AtkObject* a = gtk_widget_get_accessible(b);
  // XOR leaves just the bits that differ: going from 3 (selectable, selected) to 1 gives 2, so
  // only the loss of the selection is announced. A new button has no data yet and counts as 0.
  if ((before ^ states) & kSelected)
    atk_object_notify_state_change(a, ATK_STATE_SELECTED, (states & kSelected) != 0);
  if ((before ^ states) & kPressed) {
    atk_object_notify_state_change(a, ATK_STATE_PRESSED, (states & kPressed) != 0);
    atk_object_notify_state_change(a, ATK_STATE_CHECKED, (states & kPressed) != 0);
  }
}

// Write callback for curl. Returning fewer bytes than offered makes curl_easy_perform fail, and
// FetchIcon then discards what had been collected.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* buf = static_cast<std::string*>(out);
  if (buf->size() + size * n > kMaxFavicon) return 0;  // too large: ends the transfer
  buf->append(data, size * n);
  return size * n;
}

// Created on the fetching thread and handed to exactly one idle callback on the main thread, which
// deletes it and drops the button reference.
struct IconTask {
  GtkWidget* button;  // a reference is held until the task ends
  std::string bytes;
};

gboolean SetIcon(gpointer data) {
  std::unique_ptr<IconTask> t(static_cast<IconTask*>(data));
  // Rebuild may have destroyed the button during the download. The held reference keeps the object
  // valid, but without a parent it is no longer in the rail and needs no image.
  if (gtk_widget_get_parent(t->button)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(t->bytes.data()),
                                      t->bytes.size(), nullptr);
    // The loader must be closed before its last unref even if the write failed, so the close
    // stands to the left of &&.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pix) {
      // The source pixbuf belongs to the loader and is not unreffed here; the scaled copy is ours.
      // 36 pixels leave a 4 pixel margin on each side of the 44 pixel button.
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pix, 36, 36, GDK_INTERP_BILINEAR);
      gtk_button_set_image(GTK_BUTTON(t->button), gtk_image_new_from_pixbuf(scaled));
      // Removes the initial so that only the icon shows; from then on gtk_button_get_label returns
      // null, which Rebuild allows for.
      gtk_button_set_label(GTK_BUTTON(t->button), nullptr);
      // Otherwise the desktop's "gtk-button-images" setting could hide the icon and leave the
      // button blank.
      gtk_button_set_always_show_image(GTK_BUTTON(t->button), TRUE);
      g_object_unref(scaled);
    }
    g_object_unref(loader);
  }
  g_object_unref(t->button);
  return G_SOURCE_REMOVE;
}

void FetchIcon(GtkWidget* button, const std::string& url) {
  // Taken on the main thread before the worker starts, so a Rebuild in between cannot free the
  // button. The worker only carries the pointer; touching or unreffing the widget is left to the
  // main thread.
  g_object_ref(button);
  RunDetached("favicon", [button, url] {
    auto* t = new IconTask{button, {}};
    CURL* c = curl_easy_init();
    // Stays 0 when curl cannot be set up or no response arrives, which the check for 200 below
    // treats like any other failure.
    long status = 0;
    if (c) {
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
      // Keeps curl from using signals for its timeouts, which is not safe in a process with
      // several threads.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t->bytes);
      if (curl_easy_perform(c) != CURLE_OK) t->bytes.clear();
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
    }
    // An error page has a body too; without this check a 404's HTML would go to the image loader.
    if (status != 200) t->bytes.clear();
    if (t->bytes.empty()) {
      // Even with nothing to show, the reference has to be dropped on the main thread, since the
      // last unref would finalize a GTK widget.
      g_idle_add(
          [](gpointer d) -> gboolean {
            std::unique_ptr<IconTask> dead(static_cast<IconTask*>(d));
            g_object_unref(dead->button);
            return G_SOURCE_REMOVE;
          },
          t);
      return;
    }
    g_idle_add(SetIcon, t);
  });
}

void AddCss(GtkWidget* w, const char* css) {
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css, -1, nullptr);
  // A provider added to one widget's style context styles that widget alone, not its children, so
  // every button needs its own call. The context keeps a reference, hence the unref below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(p),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

// Where a button landed, for window tests that click it.
void TraceButton(GtkWidget* w, GdkRectangle* a, gpointer) {
  auto* addr = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kolm-address"));
  gint x = 0, y = 0;
  // The button's origin in window coordinates; half the allocation is added to reach its centre.
  // An origin of (10, 42) with a 44 by 44 button gives "32 64".
  gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
  Trace("rail-button " + std::string(addr ? addr : "") + " " + std::to_string(x + a->width / 2) +
        " " + std::to_string(y + a->height / 2));
}

// Buttons keep their allocation while the rail slides (the revealer moves a window of its own),
// so their places are told again whenever the revealer is laid out, the slide's end included.
void TraceButtonsOfRail(GtkWidget*, GdkRectangle*, gpointer box) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* l = children; l; l = l->next) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(l->data), &a);
    TraceButton(GTK_WIDGET(l->data), &a, nullptr);
  }
  g_list_free(children);
}

bool ReducedMotion() {
  // Stays TRUE if there are no settings to ask, so the rail then slides.
  gboolean animations = TRUE;
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_get(s, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

}  // namespace

bool RailCollapsed() {
  GKeyFile* f = g_key_file_new();
  // A missing file, group or key means false, a pinned rail. The file is read on each call, so a
  // change by SetRailCollapsed takes effect at the next one.
  bool collapsed = false;
  if (g_key_file_load_from_file(f, PrefsPath().c_str(), G_KEY_FILE_NONE, nullptr))
    collapsed = g_key_file_get_boolean(f, "rail", "collapsed", nullptr);
  g_key_file_free(f);
  return collapsed;
}

void SetRailCollapsed(bool collapsed) {
  GKeyFile* f = g_key_file_new();
  std::string path = PrefsPath();
  // Loaded first so that other groups, keys and comments in the file survive the save; if there is
  // no file yet, the key file simply starts empty.
  g_key_file_load_from_file(f, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_boolean(f, "rail", "collapsed", collapsed);
  gchar* dir = g_path_get_dirname(path.c_str());
  // Saving does not create directories, so on a first run this one has to exist beforehand.
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  g_key_file_save_to_file(f, path.c_str(), nullptr);
  g_key_file_free(f);
}

Rail::Rail() : revealer_(gtk_revealer_new()), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 8)) {
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer_),
                                   GTK_REVEALER_TRANSITION_TYPE_SLIDE_RIGHT);
  gtk_widget_set_size_request(box_, kRailWidth, -1);
  gtk_widget_set_name(box_, "kolm-rail");
  AddCss(box_,
         "#kolm-rail { background: #f2f2f2; border-right: 1px solid #d6d6d6; padding: 42px 10px "
         "14px 10px; }");
  // Named by what pressing it keeps on: pressed while the rail is pinned.
  toggle_ = NewRailButton("●", "Instanzleiste anheften", ATK_ROLE_TOGGLE_BUTTON);
  gtk_widget_set_name(toggle_, "kolm-rail-toggle");
  AddCss(toggle_, "button { border-radius: 7px; background: #e8e8e8; font-size: 22px; }");
  gtk_widget_set_size_request(toggle_, 32, 32);
  gtk_widget_set_halign(toggle_, GTK_ALIGN_CENTER);
  // The handler gets the bare pointer to this Rail, so the Rail must outlive its widgets and must
  // not be moved; the same goes for the signals connected in Watch and Rebuild.
  g_signal_connect(toggle_, "clicked", G_CALLBACK(OnToggle), this);
  g_object_set_data_full(G_OBJECT(toggle_), "kolm-address", g_strdup("toggle"), g_free);
  g_signal_connect(toggle_, "size-allocate", G_CALLBACK(TraceButton), nullptr);
  // Packed from the end, the toggle stays at the bottom while Rebuild adds instance buttons from
  // the top.
  gtk_box_pack_end(GTK_BOX(box_), toggle_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(revealer_), box_);
  g_signal_connect_after(revealer_, "size-allocate", G_CALLBACK(TraceButtonsOfRail), box_);
  gtk_widget_show(box_);
  gtk_widget_set_no_show_all(revealer_, FALSE);
}

void Rail::Watch(GtkWidget* content) {
  // Reference widget for every pointer position. Its children must be in place before Watch is
  // called, as only those present now are connected.
  content_ = content;
  gtk_widget_add_events(content, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  // The pointer at (ex, ey) in w, seen from the content area.
  static constexpr auto pointer_at = [](GtkWidget* w, double ex, double ey, Rail* rail) {
    gint x = 0, y = 0;
    // Events from a child carry that child's coordinates; they are translated so that x is
    // measured from the content's left edge.
    gtk_widget_translate_coordinates(w, rail->content_, static_cast<gint>(ex),
                                     static_cast<gint>(ey), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(rail->content_, &a);
    rail->OnPointer(x, x >= 0 && y >= 0 && x < a.width && y < a.height);
  };
  auto motion = +[](GtkWidget* w, GdkEventMotion* e, gpointer self) -> gboolean {
    pointer_at(w, e->x, e->y, static_cast<Rail*>(self));
    // FALSE lets the event travel on, so the web view still receives its pointer input.
    return FALSE;
  };
  // Entering a child counts as a move: a pointer that jumps may send no motion at all.
  auto enter = +[](GtkWidget* w, GdkEventCrossing* e, gpointer self) -> gboolean {
    pointer_at(w, e->x, e->y, static_cast<Rail*>(self));
    return FALSE;
  };
  auto leave = +[](GtkWidget*, GdkEventCrossing* e, gpointer self) -> gboolean {
    // GDK_NOTIFY_INFERIOR means the pointer only went into a child window and is still within the
    // content; taking that for leaving would hide the rail under the pointer.
    if (e->detail != GDK_NOTIFY_INFERIOR) static_cast<Rail*>(self)->OnPointer(-1, false);
    return FALSE;
  };
  g_signal_connect(content, "motion-notify-event", G_CALLBACK(motion), this);
  g_signal_connect(content, "leave-notify-event", G_CALLBACK(leave), this);
  // The web view takes the pointer events over most of the window.
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    gtk_widget_add_events(child, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(child, "motion-notify-event", G_CALLBACK(motion), this);
    g_signal_connect(child, "enter-notify-event", G_CALLBACK(enter), this);
  }
  g_list_free(children);
}

// Reveals and hides the auto-reveal rail with different thresholds, so it does not flicker at the
// edge: x = 3 opens it, x = 40 keeps it open, x = 64 closes it, and coming back to 40 does not
// reopen it.
void Rail::OnPointer(double x, bool inside) {
  if (!enabled_ || !RailCollapsed()) return;
  // After OnToggle has unpinned the rail it is disarmed, as the pointer is still near the edge; it
  // must first go beyond the rail's width or leave before touching the edge reveals the rail
  // again.
  if (!revealed_ && (!inside || x > kRailWidth)) armed_ = true;
  bool show = inside && armed_ && (revealed_ ? x < kRailWidth : x <= 5);
  // Most pointer moves change nothing and end here, without a Rebuild.
  if (show == revealed_) return;
  revealed_ = show;
  Rebuild();
}

void Rail::Layout(const std::string& record, std::function<void(std::string)> on_switch) {
  Json j = Json::parse(record, nullptr, false);
  // Text that is not a JSON object is ignored, and the rail keeps its previous record.
  if (!j.is_object()) return;
  // Kept as text because OnPointer and OnToggle call Rebuild without a record of their own.
  last_ = record;
  // An empty function leaves the earlier handler in place, so a caller can update the record
  // alone.
  if (on_switch) on_switch_ = std::move(on_switch);
  Rebuild();
}

void Rail::OnToggle(GtkButton*, gpointer self) {
  auto* rail = static_cast<Rail*>(self);
  bool c = RailCollapsed();
  SetRailCollapsed(!c);
  rail->revealed_ = false;
  // c is the old setting: unpinning (c false) disarms the rail so it really goes away, pinning (c
  // true) arms it.
  rail->armed_ = c;
  rail->Rebuild();
}

// Brings the widgets in line with last_, the stored preference and revealed_. Layout, OnPointer
// and OnToggle all end here, so it may run often; buttons are recreated only when the list of
// addresses changes.
void Rail::Rebuild() {
  Json j = Json::parse(last_, nullptr, false);
  if (!j.is_object()) return;
  enabled_ = j.contains("sidebar") && j["sidebar"].is_boolean() && j["sidebar"].get<bool>();
  if (!enabled_) revealed_ = false;
  bool collapsed = RailCollapsed();
  bool visible = enabled_ && (!collapsed || revealed_);

  std::string endpoint = j.contains("endpoint") && j["endpoint"].is_string()
                             ? j["endpoint"].get<std::string>()
                             : std::string();
  std::vector<Instance> instances;
  if (j.contains("instances") && j["instances"].is_array()) {
    for (const auto& e : j["instances"]) {
      if (!e.is_string()) continue;
      Instance in = ParseInstance(e.get<std::string>());
      if (!in.host.empty()) instances.push_back(std::move(in));
    }
  }
  std::vector<std::string> addresses;
  for (const Instance& in : instances) addresses.push_back(in.address);

  // The same instances: the buttons stay and only the marks change, so a tooltip shown over one
  // of them is not left behind by a destroyed button.
  if (addresses != shown_) {
    // The returned list is a copy, so children can be destroyed while walking it. The toggle is
    // spared because it lives as long as the rail.
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    for (GList* l = children; l; l = l->next)
      if (l->data != toggle_) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    buttons_.clear();
    std::vector<Face> faces = Faces(instances);
    for (size_t i = 0; i < instances.size(); ++i) {
      const Instance& in = instances[i];
      // Named by the host (or host:port) its tooltip shows, not by the glyph on it.
      GtkWidget* b =
          NewRailButton(faces[i].label.c_str(), faces[i].tooltip.c_str(), ATK_ROLE_PUSH_BUTTON);
      gtk_widget_set_size_request(b, 44, 44);
      gtk_widget_set_tooltip_text(b, faces[i].tooltip.c_str());
      AddCss(b,
             "button { border-radius: 10px; background: white; font-weight: bold; font-size: "
             "15px; padding: 0; } button.port { font-size: 11px; } "
             "#kolm-rail-active { border: 2px solid rgb(115,82,212); }");
      if (faces[i].port) gtk_style_context_add_class(gtk_widget_get_style_context(b), "port");
      g_object_set_data_full(G_OBJECT(b), "kolm-address", g_strdup(in.address.c_str()), g_free);
      g_signal_connect(
          b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
            auto* rail = static_cast<Rail*>(self);
            auto* a = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "kolm-address"));
            if (!a || !rail->on_switch_) return;
            // Function and address are copied into the thread's closure, since a later Layout may
            // replace the handler or destroy the button while the switch is still running.
            RunDetached("instance_switch",
                        [fn = rail->on_switch_, address = std::string(a)] { fn(address); });
          }),
          this);
      gtk_box_pack_start(GTK_BOX(box_), b, FALSE, FALSE, 0);
      g_signal_connect(b, "size-allocate", G_CALLBACK(TraceButton), nullptr);
      if (faces[i].icon && !in.favicon.empty()) FetchIcon(b, in.favicon);
      buttons_.push_back(b);
    }
    shown_ = addresses;
  }
  // buttons_ and addresses have the same length and order here, whether the buttons were just made
  // or kept, so one index serves both.
  for (size_t i = 0; i < buttons_.size(); ++i) {
    GtkWidget* b = buttons_[i];
    // The widget name selects the outline rule in the button's CSS, so renaming it is what moves
    // the outline.
    gtk_widget_set_name(b, addresses[i] == endpoint ? "kolm-rail-active" : "kolm-rail-instance");
    SetRailStates(b, kSelectable | (addresses[i] == endpoint ? kSelected : 0));
    gchar* tip = gtk_widget_get_tooltip_text(b);
    const gchar* label = gtk_button_get_label(GTK_BUTTON(b));
    Trace("rail-entry " + addresses[i] + " " + (label ? label : "") + " " + (tip ? tip : "") +
          (addresses[i] == endpoint ? " active" : ""));
    g_free(tip);
  }
  gtk_button_set_label(GTK_BUTTON(toggle_), collapsed ? "○" : "●");
  SetRailStates(toggle_, collapsed ? 0 : kPressed);
  gtk_widget_set_tooltip_text(
      toggle_, collapsed ? "Instanzleiste fixieren" : "Instanzleiste automatisch einblenden");
  // Shows newly made buttons. It does not open a hidden rail, because the revealer alone decides
  // that.
  gtk_widget_show_all(box_);

  // Set before the reveal below, which starts the slide with the duration then in force; 0 makes
  // it jump.
  gtk_revealer_set_transition_duration(GTK_REVEALER(revealer_), ReducedMotion() ? 0 : 180);
  gtk_widget_show(revealer_);
  gtk_revealer_set_reveal_child(GTK_REVEALER(revealer_), visible);
  Trace("rail " + std::string(visible ? "shown " : "hidden ") + std::to_string(buttons_.size()));
}

}  // namespace kolm::platform::gtk
