// kolm-desktop: the main window, or with --headless only the local services.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "local/doctor/doctor.h"
#include "local/hub/curl_call.h"
#include "local/tools/supervision.h"
#include "pages/pages.h"
#include "platform/headless/headless_services.h"
#include "shell/app.h"
#include "shell/desktop_file.h"

#include "platform/linux/autostart.h"
#include "platform/linux/cookie_jar.h"
#include "platform/linux/secret_store.h"
#include "platform/linux/settings_address.h"
#include "platform/window_module.h"

namespace {

#ifndef KOLM_VERSION
#define KOLM_VERSION "0.0.0"
#endif

constexpr const char* kHelp = R"(kolm-desktop – KOLM AI Desktop: der Hub als Desktop-Anwendung mit lokalem Agenten

Aufruf:
  kolm-desktop [--endpoint ADRESSE] [--composer | --settings[=BEREICH]]
  kolm-desktop --headless [--endpoint ADRESSE] [--cookie-jar DATEI]
  kolm-desktop --settings-url
  kolm-desktop --doctor [--cookie-jar DATEI]

Ohne --headless öffnet sich das Hauptfenster; ein zweiter Aufruf übergibt seine
Argumente dem laufenden Programm und endet. Ohne Adresse auf der Befehlszeile
gilt KOLM_OPEN_URL, sonst die zuletzt verbundene Instanz.

Optionen:
  --endpoint ADRESSE  Adresse der Instanz, mit der sich das Programm verbindet
  --composer          öffnet den Composer im Vordergrund (läuft das Programm
                      noch nicht, startet es zuerst); als eigenes Tastenkürzel
                      der Arbeitsumgebung belegbar
  --settings[=BEREICH]
                      öffnet die Einstellungen beim BEREICH, ohne ihn bei
                      overview (Datenbank anbinden); Bereiche: general,
                      instances, extension, overview, sqlite, postgres, mysql,
                      mssql, redis, supabase, tunnel, sandbox, printer, jobs,
                      folders, menu, notify, shortcuts
  --headless          kein Fenster, keine grafische Anzeige und kein D-Bus nötig:
                      startet nur die lokalen Dienste, gibt als erste Zeile die
                      Adresse der Einstellungsseite aus und läuft bis SIGTERM
                      oder SIGINT
  --cookie-jar DATEI  Cookie-Datei im Netscape-Format für den Hub (mit
                      --headless); sie wird bei jedem Gebrauch neu gelesen
  --doctor            prüft, was KOLM AI Desktop auf diesem Rechner braucht, und
                      nennt für jede Lücke den Befehl, der sie schließt (läuft ein
                      Agent, prüft er selbst, mit seiner Anmeldung); Status 1, wenn
                      Nötiges fehlt
  --settings-url      gibt die Adresse der Einstellungsseite des laufenden
                      Agenten aus (aus $XDG_RUNTIME_DIR/kolm-desktop/settings-url);
                      Status 1, wenn keiner läuft
  --help              diese Hilfe
  --version           die Version

Exit-Status: 0 beendet (auch durch SIGTERM oder SIGINT), 1 Fehler,
2 falscher Aufruf.
)";

constexpr const char* kUsage =
    "Aufruf: kolm-desktop [--headless] [--endpoint ADRESSE] [--cookie-jar DATEI] "
    "[--composer | --settings[=BEREICH]] | --settings-url | --doctor (kolm-desktop --help zeigt "
    "mehr)";

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  bool settings_url = false;
  bool doctor = false;
  std::string window_action;  // the option that asks for a panel, empty for none
  std::string cookie_jar;
};

// Options with a value take it as the next argument or after "="; --endpoint is read again by
// the shell, which only needs to find it here.
kolm::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--settings-url") {
      o.settings_url = true;
    } else if (a == "--doctor") {
      o.doctor = true;
    } else if (a == "--cookie-jar" || a == "--endpoint") {
      if (i + 1 >= args.size()) return kolm::Error(a + " braucht einen Wert");
      if (a == "--cookie-jar") o.cookie_jar = args[i + 1];
      ++i;
    } else if (kolm::StartsWith(a, "--cookie-jar=")) {
      o.cookie_jar = a.substr(13);
    } else if (kolm::StartsWith(a, "--endpoint=")) {
    } else if (a == "--composer" || a == "--settings" || kolm::StartsWith(a, "--settings=")) {
      // Performed by the shell, which reads the command line again.
      o.window_action = a.substr(0, a.find('='));
    } else if (kolm::StartsWith(a, "-") && a != "-") {
      return kolm::Error("unbekannte Option " + a);
    }
  }
  if (o.headless && !o.window_action.empty())
    return kolm::Error("die Option " + o.window_action + " braucht das Fenster, nicht --headless");
  return o;
}

// The tool's children (tunnels, sandbox) end with the application instead of running on, and
// its published address goes with it.
void EndChildren(kolm::shell::App& app) {
  if (kolm::local::Server* server = app.services()) {
    kolm::platform::WithdrawSettingsAddress(server->URL("settings.html", "overview"));
    kolm::local::StopAllChildren(server->state_owner());
    server->RunEndSteps();
  }
}

// The address for the user's other programs; a run without a runtime folder just has none.
void Publish(const std::string& url) {
  if (!kolm::platform::SettingsAddressPath().ok()) return;
  if (kolm::Status st = kolm::platform::PublishSettingsAddress(url); !st.ok())
    std::cerr << "Die Adresse der Einstellungsseite konnte nicht abgelegt werden: " << st.message()
              << std::endl;
}

int PrintSettingsUrl() {
  kolm::Result<std::string> url = kolm::platform::RunningSettingsAddress();
  if (!url.ok()) {
    std::cerr << "kolm-desktop: " << url.error().message() << std::endl;
    return 1;
  }
  std::printf("%s\n", url->c_str());
  return 0;
}

// The running agent's own checklist, with its session and its window's hotkeys.
kolm::Result<std::vector<kolm::local::DoctorItem>> AskAgent(const std::string& settings_url) {
  size_t at = settings_url.find("token=");
  size_t path = settings_url.find('/', std::strlen("http://"));
  if (at == std::string::npos || path == std::string::npos)
    return kolm::Error("die Adresse des Agenten ist unbrauchbar");
  kolm::local::CurlCall call;
  if (kolm::Status s = call.SetURL(settings_url.substr(0, path) + "/api/doctor"); !s.ok())
    return s.error();
  call.AddHeader("X-Kolm-Token: " + settings_url.substr(at + 6));
  call.SetMethod("GET", nullptr);
  call.SetTimeout(std::chrono::seconds(60));
  std::string body;
  bool answered = call.Perform([&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (!answered || call.status() != 200)
    return kolm::Error("der Agent antwortet nicht auf /api/doctor (" + std::to_string(call.status()) + ")");
  return kolm::local::DoctorItemsFromJson(kolm::Json::parse(body, nullptr, false));
}

// Without an agent: the same checks in this process, the session from the cookie file if given.
std::vector<kolm::local::DoctorItem> CheckHere(const std::string& cookie_jar) {
  kolm::local::DoctorProbes p = kolm::local::MachineProbes();
  p.secrets = [] { return kolm::platform::OpenSecretStore()->Where(); };
  p.hotkeys = [] {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    std::string bind =
        "als eigene Tastenkürzel der Arbeitsumgebung belegen: kolm-desktop --composer und "
        "kolm-desktop --settings";
    if (wayland && *wayland)
      return kolm::local::Probe{false,
                                "Wayland: nur über das Portal der Arbeitsumgebung, das erst das "
                                "laufende Fenster prüft",
                                bind};
    if (x11 && *x11) return kolm::local::Probe{true, "über X11", ""};
    return kolm::local::Probe{false, "keine grafische Anzeige", bind};
  };
  p.endpoint = [] {
    kolm::Result<std::string> saved = kolm::shell::LoadEndpoint();
    return saved.ok() ? *saved : std::string();
  };
  p.session = [cookie_jar](const std::string& endpoint) {
    kolm::local::StateOwner::CookieHook cookies;
    if (!cookie_jar.empty())
      cookies = [cookie_jar](const std::string& host) {
        return kolm::platform::CookieHeaderFromJar(cookie_jar, host);
      };
    return kolm::local::CheckSession(endpoint, cookies);
  };
  return kolm::local::RunDoctor(p);
}

int RunDoctor(const Options& o) {
  std::vector<kolm::local::DoctorItem> items;
  if (kolm::Result<std::string> agent = kolm::platform::RunningSettingsAddress(); agent.ok()) {
    auto asked = AskAgent(*agent);
    if (!asked.ok()) {
      std::cerr << "kolm-desktop: " << asked.error().message() << std::endl;
      return 1;
    }
    std::printf("Geprüft vom laufenden Agenten:\n");
    items = std::move(asked).value();
  } else {
    std::printf("Kein Agent läuft; geprüft von diesem Aufruf%s:\n",
                o.cookie_jar.empty() ? " (ohne Cookie-Datei keine Anmeldung)" : "");
    items = CheckHere(o.cookie_jar);
  }
  std::fputs(kolm::local::DoctorText(items).c_str(), stdout);
  return kolm::local::DoctorOk(items) ? 0 : 1;
}

int RunHeadless(const std::vector<std::string>& args, const Options& o) {
  // Block the stop signals before any thread exists so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kolm::shell::App app(args, &kolm::EmbeddedPages(),
                       kolm::platform::HeadlessServices(o.cookie_jar));
  // The command line's address is taken, normalised and saved as at a windowed launch.
  kolm::Json launch = app.LaunchState();
  if (std::string err = launch["error"].get<std::string>(); !err.empty())
    std::cerr << "Adresse: " << err << std::endl;
  if (!app.EnsureServices()) {
    std::cerr << "Error: die lokalen Dienste konnten nicht gestartet werden" << std::endl;
    return 1;
  }
  std::string url = app.services()->URL("settings.html", "overview");
  // The address file is there by the time the address is announced.
  Publish(url);
  std::fwrite(url.data(), 1, url.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  EndChildren(app);
  std::fflush(nullptr);
  // Nothing else is torn down in order: listeners end with the process.
  _exit(0);
}

#ifdef KOLM_WITH_GTK
// The window shell has no handler for the stop signals; a byte through a pipe hands them to a
// thread that ends the children, then the process.
int g_stop_pipe[2] = {-1, -1};

void EndOnStopSignals(kolm::shell::App* app) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = [](int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_stop_pipe[1], &b, 1);
    (void)n;
  };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::thread([app] {
    unsigned char sig;
    while (::read(g_stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    EndChildren(*app);
    std::fflush(nullptr);
    _exit(0);
  }).detach();
}

// GTK 3 hands only DESKTOP_STARTUP_ID over to the running instance, and reads it when its
// library is loaded; launchers on Wayland set XDG_ACTIVATION_TOKEN instead. Neither may reach
// the program's children.
void TakeActivationToken() {
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (!token) return;
  const char* startup = std::getenv("DESKTOP_STARTUP_ID");
  if (!startup || !*startup) setenv("DESKTOP_STARTUP_ID", token, 1);
  unsetenv("XDG_ACTIVATION_TOKEN");
}

int RunWindowed(const std::vector<std::string>& args, int argc, char** argv) {
  TakeActivationToken();
  kolm::platform::PlatformServices services;
  services.open_secrets = kolm::platform::OpenSecretStore;
  services.set_login_item = [exe = kolm::ProgramPath()](bool enabled) {
    return kolm::platform::SetAutostart(enabled, exe);
  };
  services.login_item_present = kolm::platform::AutostartPresent;
  services.login_item_version = kolm::platform::AutostartVersion;
  services.cookies = kolm::platform::WindowCookies;
  kolm::shell::App app(args, &kolm::EmbeddedPages(), std::move(services));
  EndOnStopSignals(&app);
  kolm::platform::WindowOptions options;
  options.pages = &kolm::EmbeddedPages();
  // One name for the single instance on the bus, the desktop entry, the window class and the
  // portal's registry.
  options.app_id = "io.kolm.Desktop";
  kolm::platform::ShellCallbacks callbacks = app.Callbacks();
  // Window tests reach the local API with the settings address, as headless runs print it.
  callbacks.startup = [&app, startup = std::move(callbacks.startup),
                       print = std::getenv("KOLM_PRINT_SETTINGS_URL") != nullptr](auto* ctx) {
    startup(ctx);
    if (!app.services()) return;
    std::string url = app.services()->URL("settings.html", "overview");
    Publish(url);
    if (print) {
      std::printf("%s\n", url.c_str());
      std::fflush(stdout);
    }
  };
  kolm::Status st = kolm::platform::RunWindowShellModule(options, std::move(callbacks), argc, argv);
  EndChildren(app);
  if (!st.ok() && st.error().code() == kolm::ErrorCode::kUnavailable) {
    // Only the agent's package is installed (or the module's libraries are missing).
    std::cerr << "Error: das Fenster kommt mit dem Paket kolm-desktop (sudo apt install "
                 "kolm-desktop); ohne Fenster läuft der Agent mit kolm-desktop --headless: "
              << st.message() << std::endl;
  } else if (!st.ok()) {
    std::cerr << "Error: " << st.message() << std::endl;
  }
  std::fflush(nullptr);
  // As after a stop signal: hook threads may still be inside hub calls or tests, and exit
  // handlers (static destructors, the TLS library's clean-up) must not run under them.
  // Everything is saved as it changes.
  _exit(st.ok() ? 0 : 1);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kolm::Result<Options> parsed = ParseOptions(args);
  if (!parsed.ok()) {
    std::cerr << "kolm-desktop: " << parsed.error().message() << "\n" << kUsage << std::endl;
    return 2;
  }
  const Options& o = *parsed;
  if (o.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (o.version) {
    std::printf("kolm-desktop %s\n", KOLM_VERSION);
    return 0;
  }
  if (o.settings_url) return PrintSettingsUrl();
  if (o.doctor) return RunDoctor(o);
  // A write to a child or peer that has gone must fail with EPIPE, not end the program.
  signal(SIGPIPE, SIG_IGN);
  if (o.headless) return RunHeadless(args, o);
#ifdef KOLM_WITH_GTK
  return RunWindowed(args, argc, argv);
#else
  std::cerr << "Error: dieses Programm wurde ohne Fenster gebaut; --headless verwenden"
            << std::endl;
  return 1;
#endif
}
