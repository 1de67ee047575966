#include "local/state/saved_file.h"

#include <type_traits>
#include <variant>

#include "base/json_fields.h"
#include "base/key_label.h"

namespace kolm::local {
namespace {

// How a member is written: always, only when it holds something, or never (a secret, which
// lives in the credential store).
enum class Write { kAlways, kWhenSet, kNever };

// One member of a record: its JSON key, where it lives in the record, and how it is written.
// Each record's table lists its members in writing order; reading and writing both follow it.
template <class R>
struct Member {
  const char* key;
  std::variant<std::string R::*, bool R::*, int R::*> field;
  Write write = Write::kAlways;
};

template <class R, size_t N>
R Decode(const Json& j, const Member<R> (&members)[N]) {
  FieldReader r(j);
  R out;
  for (const auto& m : members) {
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(out.*field)>;
          if constexpr (std::is_same_v<T, std::string>) r.Text(m.key, &(out.*field));
          if constexpr (std::is_same_v<T, bool>) r.Flag(m.key, &(out.*field));
          if constexpr (std::is_same_v<T, int>) r.Int(m.key, &(out.*field));
        },
        m.field);
  }
  return out;
}

template <class R, size_t N>
OrderedJson Encode(const R& rec, const Member<R> (&members)[N]) {
  OrderedJson j = OrderedJson::object();
  for (const auto& m : members) {
    if (m.write == Write::kNever) continue;
    std::visit(
        [&](auto field) {
          const auto& v = rec.*field;
          using T = std::remove_cv_t<std::remove_reference_t<decltype(v)>>;
          bool set;
          if constexpr (std::is_same_v<T, std::string>)
            set = !v.empty();
          else if constexpr (std::is_same_v<T, bool>)
            set = v;
          else
            set = v != 0;
          if (set || m.write == Write::kAlways) j[m.key] = v;
        },
        m.field);
  }
  return j;
}

constexpr Write kSet = Write::kWhenSet;
constexpr Write kSecret = Write::kNever;

const Member<Profile> kProfile[] = {
    {"id", &Profile::id},
    {"name", &Profile::name, kSet},
    {"engine", &Profile::engine},
    {"host", &Profile::host, kSet},
    {"port", &Profile::port, kSet},
    {"user", &Profile::user, kSet},
    {"password", &Profile::password, kSecret},
    {"database", &Profile::database, kSet},
    {"sslMode", &Profile::ssl_mode, kSet},
    {"encrypt", &Profile::encrypt, kSet},
    {"path", &Profile::path, kSet},
    {"url", &Profile::url, kSet},
    {"apiKey", &Profile::api_key, kSecret},
    {"db", &Profile::db, kSet},
};

const Member<TunnelConfig> kTunnel[] = {
    {"id", &TunnelConfig::id, kSet},
    {"name", &TunnelConfig::name, kSet},
    {"mode", &TunnelConfig::mode, kSet},
    {"public", &TunnelConfig::is_public, kSet},
    {"port", &TunnelConfig::port, kSet},
    {"listen", &TunnelConfig::listen, kSet},
    {"tunnelId", &TunnelConfig::tunnel_id, kSet},
    {"hubUrl", &TunnelConfig::hub_url, kSet},
    {"apiKey", &TunnelConfig::api_key, kSecret},
};

const Member<SandboxConfig> kSandbox[] = {
    {"workspace", &SandboxConfig::workspace, kSet},
    {"hubUrl", &SandboxConfig::hub_url, kSet},
    {"apiKey", &SandboxConfig::api_key, kSecret},
    {"mode", &SandboxConfig::mode, kSet},
};

const Member<Shortcut> kShortcut[] = {
    {"key", &Shortcut::key}, {"cmd", &Shortcut::cmd},   {"shift", &Shortcut::shift},
    {"alt", &Shortcut::alt}, {"ctrl", &Shortcut::ctrl},
};

const Member<HubAuth> kHub[] = {
    {"endpoint", &HubAuth::endpoint, kSet}, {"apiKey", &HubAuth::api_key, kSecret},
    {"spaceId", &HubAuth::space_id, kSet},  {"userId", &HubAuth::user_id, kSet},
    {"keyId", &HubAuth::key_id, kSet},
};

const Member<SavedPrinter> kPrinter[] = {
    {"id", &SavedPrinter::id},
    {"name", &SavedPrinter::name},
    {"spaceId", &SavedPrinter::space_id},
    {"spaceName", &SavedPrinter::space_name},
    {"queue", &SavedPrinter::queue},
    {"port", &SavedPrinter::port},
};

const Member<PrintJob> kJob[] = {
    {"id", &PrintJob::id},
    {"printerId", &PrintJob::printer_id},
    {"printerName", &PrintJob::printer_name},
    {"queue", &PrintJob::queue},
    {"name", &PrintJob::name},
    {"state", &PrintJob::state},
    {"label", &PrintJob::label},
    {"detail", &PrintJob::detail},
    {"at", &PrintJob::at},
};

const Member<FolderLink> kFolder[] = {
    {"id", &FolderLink::id},
    {"path", &FolderLink::path},
    {"spaceId", &FolderLink::space_id},
    {"spaceName", &FolderLink::space_name},
    {"enabled", &FolderLink::enabled},
    {"state", &FolderLink::state},
    {"label", &FolderLink::label},
    {"detail", &FolderLink::detail},
};

Profile DecodeProfile(const Json& j) {
  return Decode(j, kProfile);
}
TunnelConfig DecodeTunnel(const Json& j) {
  return Decode(j, kTunnel);
}
SavedPrinter DecodePrinter(const Json& j) {
  return Decode(j, kPrinter);
}
PrintJob DecodeJob(const Json& j) {
  return Decode(j, kJob);
}
FolderLink DecodeFolder(const Json& j) {
  return Decode(j, kFolder);
}

std::string DecodeText(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_string()) throw FieldError("ein Text wird erwartet");
  return j.get<std::string>();
}

}  // namespace

std::string Shortcut::Label() const {
#ifdef __APPLE__
  return MacKeyComboLabel(cmd, shift, alt, ctrl, key);
#else
  return KeyComboLabel(cmd, shift, alt, ctrl, key);
#endif
}

OrderedJson ShortcutJson(const Shortcut& s) {
  return Encode(s, kShortcut);
}
OrderedJson PrintJobJson(const PrintJob& j) {
  return Encode(j, kJob);
}
OrderedJson FolderLinkJson(const FolderLink& f) {
  return Encode(f, kFolder);
}

Result<Shortcut> ShortcutFromJson(const Json& j) {
  try {
    return Decode(j, kShortcut);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

Result<TunnelConfig> TunnelConfigFromJson(const Json& j) {
  try {
    return Decode(j, kTunnel);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

Result<SandboxConfig> SandboxConfigFromJson(const Json& j) {
  try {
    return Decode(j, kSandbox);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

std::string EncodeSavedFile(const SavedFile& f) {
  OrderedJson j = OrderedJson::object();
  OrderedJson profiles = OrderedJson::object();
  for (const auto& [key, p] : f.profiles) profiles[key] = Encode(p, kProfile);
  j["profiles"] = std::move(profiles);
  j["tunnel"] = Encode(f.tunnel, kTunnel);
  if (!f.tunnels.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : f.tunnels) list.push_back(Encode(t, kTunnel));
    j["tunnels"] = std::move(list);
  }
  j["sandbox"] = Encode(f.sandbox, kSandbox);
  j["shortcut"] = ShortcutJson(f.shortcut);
  j["hub"] = Encode(f.hub, kHub);
  auto list = [&](const char* key, const auto& items, auto encode) {
    if (items.empty()) return;
    OrderedJson a = OrderedJson::array();
    for (const auto& it : items) a.push_back(encode(it));
    j[key] = std::move(a);
  };
  list("printers", f.printers, [](const SavedPrinter& p) { return Encode(p, kPrinter); });
  list("printJobs", f.print_jobs, PrintJobJson);
  list("dismissedJobs", f.dismissed_jobs, [](const std::string& s) { return OrderedJson(s); });
  list("folders", f.folders, FolderLinkJson);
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
    FieldReader r(j);
    SavedFile f;
    if (const Json* profiles = r.Get("profiles")) {
      if (!profiles->is_object()) throw FieldError("profiles ist kein Objekt");
      for (const auto& [key, value] : profiles->items()) f.profiles[key] = DecodeProfile(value);
    }
    if (const Json* t = r.Get("tunnel")) f.tunnel = DecodeTunnel(*t);
    r.List("tunnels", &f.tunnels, DecodeTunnel);
    if (const Json* s = r.Get("sandbox")) f.sandbox = Decode(*s, kSandbox);
    if (const Json* s = r.Get("shortcut")) f.shortcut = Decode(*s, kShortcut);
    if (const Json* h = r.Get("hub")) f.hub = Decode(*h, kHub);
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
  } catch (const FieldError& e) {
    return Error(std::string("connections.json ist unlesbar: ") + e.what());
  }
}

}  // namespace kolm::local
