#include "local/state/saved_file.h"

#include <locale.h>

#include <climits>
#include <cwchar>
#include <cwctype>

#include "base/json_fields.h"

namespace kolm::local {
namespace {

using Reader = FieldReader;
using DecodeFailure = FieldError;

Profile DecodeProfile(const Json& j) {
  Reader r(j);
  Profile p;
  r.Text("id", &p.id);
  r.Text("name", &p.name);
  r.Text("engine", &p.engine);
  r.Text("host", &p.host);
  r.Text("port", &p.port);
  r.Text("user", &p.user);
  r.Text("password", &p.password);
  r.Text("database", &p.database);
  r.Text("sslMode", &p.ssl_mode);
  r.Text("encrypt", &p.encrypt);
  r.Text("path", &p.path);
  r.Text("url", &p.url);
  r.Text("apiKey", &p.api_key);
  r.Text("db", &p.db);
  return p;
}

TunnelConfig DecodeTunnel(const Json& j) {
  Reader r(j);
  TunnelConfig t;
  r.Text("id", &t.id);
  r.Text("name", &t.name);
  r.Text("mode", &t.mode);
  r.Flag("public", &t.is_public);
  r.Text("port", &t.port);
  r.Text("listen", &t.listen);
  r.Text("tunnelId", &t.tunnel_id);
  r.Text("hubUrl", &t.hub_url);
  r.Text("apiKey", &t.api_key);
  return t;
}

SandboxConfig DecodeSandbox(const Json& j) {
  Reader r(j);
  SandboxConfig s;
  r.Text("workspace", &s.workspace);
  r.Text("hubUrl", &s.hub_url);
  r.Text("apiKey", &s.api_key);
  r.Text("mode", &s.mode);
  return s;
}

Shortcut DecodeShortcut(const Json& j) {
  Reader r(j);
  Shortcut s;
  r.Text("key", &s.key);
  r.Flag("cmd", &s.cmd);
  r.Flag("shift", &s.shift);
  r.Flag("alt", &s.alt);
  r.Flag("ctrl", &s.ctrl);
  return s;
}

HubAuth DecodeHub(const Json& j) {
  Reader r(j);
  HubAuth h;
  r.Text("endpoint", &h.endpoint);
  r.Text("apiKey", &h.api_key);
  r.Text("spaceId", &h.space_id);
  r.Text("userId", &h.user_id);
  r.Text("keyId", &h.key_id);
  return h;
}

SavedPrinter DecodePrinter(const Json& j) {
  Reader r(j);
  SavedPrinter p;
  r.Text("id", &p.id);
  r.Text("name", &p.name);
  r.Text("spaceId", &p.space_id);
  r.Text("spaceName", &p.space_name);
  r.Text("queue", &p.queue);
  r.Int("port", &p.port);
  return p;
}

PrintJob DecodeJob(const Json& j) {
  Reader r(j);
  PrintJob p;
  r.Text("id", &p.id);
  r.Text("printerId", &p.printer_id);
  r.Text("printerName", &p.printer_name);
  r.Text("queue", &p.queue);
  r.Text("name", &p.name);
  r.Text("state", &p.state);
  r.Text("label", &p.label);
  r.Text("detail", &p.detail);
  r.Text("at", &p.at);
  return p;
}

FolderLink DecodeFolder(const Json& j) {
  Reader r(j);
  FolderLink f;
  r.Text("id", &f.id);
  r.Text("path", &f.path);
  r.Text("spaceId", &f.space_id);
  r.Text("spaceName", &f.space_name);
  r.Flag("enabled", &f.enabled);
  r.Text("state", &f.state);
  r.Text("label", &f.label);
  r.Text("detail", &f.detail);
  return f;
}

std::string DecodeText(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_string()) throw DecodeFailure("ein Text wird erwartet");
  return j.get<std::string>();
}

void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

OrderedJson EncodeProfile(const Profile& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  PutText(j, "name", p.name);
  j["engine"] = p.engine;
  PutText(j, "host", p.host);
  PutText(j, "port", p.port);
  PutText(j, "user", p.user);
  PutText(j, "database", p.database);
  PutText(j, "sslMode", p.ssl_mode);
  PutText(j, "encrypt", p.encrypt);
  PutText(j, "path", p.path);
  PutText(j, "url", p.url);
  PutText(j, "db", p.db);
  return j;
}

OrderedJson EncodeTunnel(const TunnelConfig& t) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "id", t.id);
  PutText(j, "name", t.name);
  PutText(j, "mode", t.mode);
  if (t.is_public) j["public"] = true;
  PutText(j, "port", t.port);
  PutText(j, "listen", t.listen);
  PutText(j, "tunnelId", t.tunnel_id);
  PutText(j, "hubUrl", t.hub_url);
  return j;
}

OrderedJson EncodeSandbox(const SandboxConfig& s) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "workspace", s.workspace);
  PutText(j, "hubUrl", s.hub_url);
  PutText(j, "mode", s.mode);
  return j;
}

OrderedJson EncodeHub(const HubAuth& h) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "endpoint", h.endpoint);
  PutText(j, "spaceId", h.space_id);
  PutText(j, "userId", h.user_id);
  PutText(j, "keyId", h.key_id);
  return j;
}

OrderedJson EncodePrinter(const SavedPrinter& p) {
  return OrderedJson{{"id", p.id},       {"name", p.name},   {"spaceId", p.space_id},
                     {"spaceName", p.space_name}, {"queue", p.queue}, {"port", p.port}};
}

OrderedJson EncodeJob(const PrintJob& p) {
  return OrderedJson{{"id", p.id},         {"printerId", p.printer_id},
                     {"printerName", p.printer_name}, {"queue", p.queue},
                     {"name", p.name},     {"state", p.state},
                     {"label", p.label},   {"detail", p.detail},
                     {"at", p.at}};
}

OrderedJson EncodeFolder(const FolderLink& f) {
  return OrderedJson{{"id", f.id},           {"path", f.path},       {"spaceId", f.space_id},
                     {"spaceName", f.space_name}, {"enabled", f.enabled}, {"state", f.state},
                     {"label", f.label},     {"detail", f.detail}};
}

// Upper case of one key in the C.UTF-8 locale, so that letters beyond ASCII work too. The
// locale is switched for this thread only.
std::string UpperUtf8(const std::string& s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) {
    std::string out = s;
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  locale_t previous = uselocale(utf8);
  std::string out;
  std::mbstate_t in_state{}, out_state{};
  const char* p = s.data();
  size_t left = s.size();
  bool valid = true;
  while (left > 0 && valid) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, left, &in_state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      valid = false;
      break;
    }
    if (n == 0) n = 1;
    char buf[MB_LEN_MAX];
    size_t m = std::wcrtomb(buf, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))),
                            &out_state);
    if (m == static_cast<size_t>(-1)) {
      valid = false;
      break;
    }
    out.append(buf, m);
    p += n;
    left -= n;
  }
  uselocale(previous);
  return valid ? out : s;
}

}  // namespace

std::string Shortcut::Label() const {
  if (key.empty()) return {};
  std::string out;
  if (ctrl) out += "⌃";
  if (alt) out += "⌥";
  if (shift) out += "⇧";
  if (cmd) out += "⌘";
  return out + UpperUtf8(key);
}

OrderedJson ShortcutJson(const Shortcut& s) {
  return OrderedJson{{"key", s.key}, {"cmd", s.cmd}, {"shift", s.shift}, {"alt", s.alt},
                     {"ctrl", s.ctrl}};
}

Result<Shortcut> ShortcutFromJson(const Json& j) {
  try {
    if (!j.is_object()) return Error("ein Objekt wird erwartet");
    return DecodeShortcut(j);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string EncodeSavedFile(const SavedFile& f) {
  OrderedJson j = OrderedJson::object();
  OrderedJson profiles = OrderedJson::object();
  for (const auto& [key, p] : f.profiles) profiles[key] = EncodeProfile(p);
  j["profiles"] = std::move(profiles);
  j["tunnel"] = EncodeTunnel(f.tunnel);
  if (!f.tunnels.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : f.tunnels) list.push_back(EncodeTunnel(t));
    j["tunnels"] = std::move(list);
  }
  j["sandbox"] = EncodeSandbox(f.sandbox);
  j["shortcut"] = ShortcutJson(f.shortcut);
  j["hub"] = EncodeHub(f.hub);
  auto list = [&](const char* key, const auto& items, auto encode) {
    if (items.empty()) return;
    OrderedJson a = OrderedJson::array();
    for (const auto& it : items) a.push_back(encode(it));
    j[key] = std::move(a);
  };
  list("printers", f.printers, EncodePrinter);
  list("printJobs", f.print_jobs, EncodeJob);
  list("dismissedJobs", f.dismissed_jobs, [](const std::string& s) { return OrderedJson(s); });
  list("folders", f.folders, EncodeFolder);
  if (f.launch_at_login) j["launchAtLogin"] = true;
  if (f.launch_chosen) j["launchChosen"] = true;
  if (f.notify) j["notify"] = true;
  if (f.notify_chosen) j["notifyChosen"] = true;
  if (f.web_menus_off) j["webMenusOff"] = true;
  return DumpFile(j);
}

Result<SavedFile> DecodeSavedFile(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("connections.json ist kein gültiges JSON");
  if (!j.is_object()) return Error("connections.json enthält kein Objekt");
  try {
    Reader r(j);
    SavedFile f;
    if (const Json* profiles = r.Get("profiles")) {
      if (!profiles->is_object()) throw DecodeFailure("profiles ist kein Objekt");
      for (const auto& [key, value] : profiles->items()) f.profiles[key] = DecodeProfile(value);
    }
    if (const Json* t = r.Get("tunnel")) f.tunnel = DecodeTunnel(*t);
    r.List("tunnels", &f.tunnels, DecodeTunnel);
    if (const Json* s = r.Get("sandbox")) f.sandbox = DecodeSandbox(*s);
    if (const Json* s = r.Get("shortcut")) f.shortcut = DecodeShortcut(*s);
    if (const Json* h = r.Get("hub")) f.hub = DecodeHub(*h);
    r.List("printers", &f.printers, DecodePrinter);
    r.List("printJobs", &f.print_jobs, DecodeJob);
    r.List("dismissedJobs", &f.dismissed_jobs, DecodeText);
    r.List("folders", &f.folders, DecodeFolder);
    r.Flag("launchAtLogin", &f.launch_at_login);
    r.Flag("launchChosen", &f.launch_chosen);
    r.Flag("notify", &f.notify);
    r.Flag("notifyChosen", &f.notify_chosen);
    r.Flag("webMenusOff", &f.web_menus_off);
    return f;
  } catch (const std::exception& e) {
    return Error(std::string("connections.json ist unlesbar: ") + e.what());
  }
}

}  // namespace kolm::local
