#include "tool/cli/cli.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "tool/cli/args.h"
#include "tool/connectors/connectors.h"
#include "tool/mcp/gateway.h"
#include "tool/mcp/mcp_server.h"
#include "tool/mcp/stdio_transport.h"
#include "tool/sandbox/sandbox_tools.h"
#include "tool/stop.h"
#include "tool/tunnel/tunnel_client.h"

#ifndef KOLM_VERSION
// Used when the build defines no version; it is what --version prints and what the tool servers
// are given as theirs.
#define KOLM_VERSION "0.0.0"
#endif

namespace kolm::tool {

namespace {

// Printed for --help, for a call without a command and for help with an unknown topic. It is a raw
// string, so line breaks and columns appear exactly as typed.
constexpr const char* kMainHelp = R"(kolm – Begleitprogramm von KOLM AI Desktop

Aufruf:
  kolm [--url ADRESSE] [--api-key KEY] BEFEHL [OPTIONEN]

Befehle:
  mcp kolm <engine>-connector …    Datenbank als MCP-Server für den Assistenten des Hubs
  tunnel expose PORT …             lokalen Port über den Hub veröffentlichen
  tunnel connect TUNNEL-ID …       veröffentlichten Tunnel lokal öffnen
  sandbox [--workspace ORDNER]     Sandbox-Werkzeuge (Befehle, Python, Dateien)
  sandbox-python-safe […]          nur Python, ohne Netzwerk
  help [BEFEHL]                    diese Hilfe, oder die eines Befehls

Globale Optionen:
  --url ADRESSE     Adresse der Instanz (sonst AI_HUB_URL)
  --api-key KEY     API-Key für den Hub (sonst AI_HUB_API_KEY); wird aus der
                    sichtbaren Befehlszeile entfernt
  --secrets-fd N    API-Key und Passwörter aus dem geerbten Descriptor N statt
                    aus der Befehlszeile: Paare aus Name (api-key, password,
                    supabase-key) und Wert, jedes mit einem NUL-Byte beendet
  --help            Hilfe
  --version         die Version

Exit-Status: 0 beendet (auch durch SIGTERM oder SIGINT), 1 Fehler,
2 der Hub hat den API-Key abgelehnt oder eine globale Option ist falsch.
)";

// The flags are listed by hand. They are accepted through the table in Mcp and the connector's own
// list, so a flag added in either place needs its line here too.
constexpr const char* kMcpHelp = R"(kolm mcp kolm <engine>-connector [OPTIONEN]

Stellt eine Datenbank als MCP-Server bereit: über das MCP-Gateway des Hubs
(Adresse und Key aus --url/--api-key oder AI_HUB_URL/AI_HUB_API_KEY) oder mit
--stdio über Standardein- und -ausgabe.

Connectoren und ihre Optionen:
  postgres-connector  --host --port --user --dbname --sslmode [--password]
  mysql-connector     --host --port --user --dbname [--password]   (MySQL, MariaDB)
  mssql-connector     --host --port --user --database --encrypt [--password]
  redis-connector     --host --port --db [--password]
  sqlite-connector    --dbpath
  supabase-connector  --supabase-url --supabase-key

Werkzeuge: query, list_tables, describe_table (SQL und Supabase);
redis_command, redis_scan (Redis). query nimmt genau eine Anweisung und
antwortet mit höchstens 1000 Zeilen und 1 MiB (truncated sagt, ob mehr da
war). Bei Supabase liest query eine Tabelle über die REST-Schnittstelle
(table, select, filter im PostgREST-Format, limit). Binärwerte kommen als \x
und Hexziffern; ein Wert über 256 KiB wird gekürzt (truncated). Höchstens 16
Werkzeugaufrufe laufen gleichzeitig; weitere werden mit "zu viele
Werkzeugaufrufe laufen gleichzeitig" abgelehnt.

Ohne --allow-write läuft alles nur lesend: eine Nur-Lese-Sitzung (bei SQL
Server eine Transaktion, die zurückgerollt wird), für Redis nur lesende
Befehle, für Supabase nur GET. Was auch eine Nur-Lese-Sitzung nicht aufhält
(Dateien auf dem Datenbankserver, Sperren über den Aufruf hinaus, andere
Sitzungen beenden, Befehle an den Server selbst), wird abgelehnt.

Weitere Optionen:
  --allow-write       auch schreibende Anweisungen zulassen (sonst nur lesend)
  --timeout SEKUNDEN  Zeitlimit je Aufruf (Vorgabe 30)
  --stdio             MCP über Standardein- und -ausgabe statt über den Hub
Passwörter und Keys werden aus der sichtbaren Befehlszeile entfernt.
)";

// Both modes go through one flag table in Tunnel, which then refuses --public and --tunnel-id for
// connect.
constexpr const char* kTunnelHelp = R"(kolm tunnel expose PORT [--public] [--tunnel-id ID]
kolm tunnel connect TUNNEL-ID --listen ADRESSE

expose   leitet Verbindungen, die der Hub für den Tunnel annimmt, an den
         lokalen PORT (127.0.0.1) weiter. --public veröffentlicht ihn unter
         einer öffentlichen Adresse, die als eigene Zeile mit "https://"
         ausgegeben wird. --tunnel-id behält eine frühere Tunnel-ID.
connect  lauscht auf ADRESSE (z. B. 127.0.0.1:8080) und leitet jede
         Verbindung durch den Hub an den Tunnel TUNNEL-ID.

Hub-Adresse und API-Key kommen aus AI_HUB_URL und AI_HUB_API_KEY (oder
--url/--api-key). Bei Verbindungsverlust wird mit wachsenden Pausen neu
verbunden, die Tunnel-ID bleibt. SIGTERM oder SIGINT beenden mit Status 0.
)";

// Serves both sandbox commands; the time limits are written out here and have to follow the
// sandbox configuration.
constexpr const char* kSandboxHelp = R"(kolm sandbox [--workspace ORDNER] [--stdio]
kolm sandbox-python-safe [--workspace ORDNER] [--stdio]

Werkzeug-Server "sandbox" mit run_command, run_python, read_file, write_file
und list_files; sandbox-python-safe bietet nur run_python und kein Netzwerk.
Jeder Aufruf läuft in bubblewrap: das System nur lesend, der Arbeitsordner
(oder ein privater temporärer Ordner) als einziger beschreibbarer Ort, mit
Zeitlimit (timeout_seconds, Vorgabe 30 s, höchstens 120 s) und begrenzter
Ausgabe. Ohne bubblewrap startet die Sandbox nicht (Status 1).

Verbindet sich mit dem MCP-Gateway des Hubs (AI_HUB_URL, AI_HUB_API_KEY),
mit --stdio stattdessen über Standardein- und -ausgabe.
Höchstens 16 Werkzeugaufrufe laufen gleichzeitig; weitere werden mit "zu viele
Werkzeugaufrufe laufen gleichzeitig" abgelehnt.
SIGTERM oder SIGINT beenden mit Status 0.
)";

// Writes to stderr because under --stdio the standard output carries the MCP messages.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kolm: %s\n", message.c_str());
  return 1;
}

// A wrong global option: the usage line, and status 2 as for any misused command line.
int Usage(const std::string& message) {
  std::fprintf(stderr,
               "kolm: %s\nAufruf: kolm [--url ADRESSE] [--api-key KEY] BEFEHL [OPTIONEN] "
               "(kolm --help zeigt mehr)\n",
               message.c_str());
  return 2;
}

// Help goes to stdout and counts as success, so it can be piped.
int Help(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

struct Hub {
  std::string url;
  std::string key;
};

// Address and key are looked up separately, so --url can be combined with a key from
// AI_HUB_API_KEY. A flag given with an empty value still counts as given: --url= does not fall
// back to AI_HUB_URL but ends in the error below.
Result<Hub> HubFrom(const ParsedArgs& global) {
  Hub h;
  const char* env_url = std::getenv("AI_HUB_URL");
  const char* env_key = std::getenv("AI_HUB_API_KEY");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  h.url = TrimAddress(global.Value("url", env_url ? env_url : ""));
  h.key = Trim(global.Value("api-key", env_key ? env_key : ""));
  if (h.url.empty() || h.key.empty())
    return Error("Hub-Adresse und API-Key werden gebraucht (--url und --api-key, oder AI_HUB_URL und AI_HUB_API_KEY)");
  if (!StartsWith(h.url, "http://") && !StartsWith(h.url, "https://"))
    return Error("die Hub-Adresse muss mit http:// oder https:// beginnen");
  return h;
}

// Serves the tool server over stdio or the gateway, whichever the flags ask for.
int Serve(mcp::McpServer& server, const ParsedArgs& global, const ParsedArgs& args, StopToken& stop,
          const std::string& server_key, const std::string& ready_line) {
  // Handled before HubFrom, so serving over stdio works without a hub address or key.
  if (args.Has("stdio")) {
    std::fprintf(stderr, "kolm: %s\n", ready_line.c_str());
    return mcp::RunStdio(server, stop);
  }
  auto hub = HubFrom(global);
  if (!hub.ok()) return Fail(hub.error().message());
  mcp::GatewayOptions g;
  // Passed along instead of printed, since there is no connection to the hub yet at this point.
  g.ready_line = ready_line;
  g.hub_url = hub->url;
  g.api_key = hub->key;
  g.name = server.info().name;
  g.server_key = server_key;
  return mcp::RunGateway(g, server, stop);
}

// Goes from flags to bubblewrap, folder, probe and server, and a failure at any step returns
// status 1 before a client is served.
int Sandbox(bool python_safe, const ParsedArgs& global, const std::vector<std::string>& rest, StopToken& stop) {
  auto args = ParseArgs(rest, {{"workspace"}, {"stdio", false}});
  if (!args.ok()) return Fail(args.error().message());
  // Asked only after a successful parse, so an unknown option is reported even when --help stands
  // beside it.
  if (args->help) return Help(kSandboxHelp);
  if (!args->positional.empty()) return Fail("unerwartetes Argument " + args->positional.front());
  auto bwrap = sandbox::FindBwrap();
  if (!bwrap.ok()) return Fail(bwrap.error().message());
  sandbox::SandboxConfig config;
  config.bwrap = *bwrap;
  config.python_safe = python_safe;
  std::string temp;
  std::string ws = Trim(args->Value("workspace"));
  // An empty or blank --workspace is treated like none and leads to the private folder.
  if (!ws.empty()) {
    std::error_code ec;
    // Yields an absolute path with symbolic links resolved and sets ec if the path does not exist.
    // With the error code passed in, a bad path gives the message below instead of an exception.
    auto abs = std::filesystem::canonical(ws, ec);
    if (ec || !std::filesystem::is_directory(abs, ec))
      return Fail("der Arbeitsordner " + ws + " ist kein vorhandener Ordner");
    config.workspace = abs.string();
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolm-sandbox-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` must be writable and afterwards holds the
    // real name. The folder is created with access for its owner only.
    if (!::mkdtemp(pattern.data())) return Fail("kein temporärer Arbeitsordner: " + ErrnoError(errno).message());
    // `temp` is set on this path alone, which is how the cleanup tells the private folder from one
    // the user named.
    temp = config.workspace = pattern;
  }
  // The private folder goes with the sandbox.
  std::shared_ptr<void> cleanup(nullptr, [temp](void*) {
    // A shared_ptr calls its deleter even for a null pointer, so this runs on every return from
    // here on. With a folder given by the user `temp` is empty and nothing is deleted. Being
    // declared before the files and the server, it is destroyed after them. The error code keeps a
    // failed removal from throwing.
    std::error_code ec;
    if (!temp.empty()) std::filesystem::remove_all(temp, ec);
  });
  // Needs the finished configuration, so it stands after the folder has been chosen.
  if (Status st = sandbox::ProbeSandbox(config); !st.ok()) return Fail(st.error().message());
  auto files = sandbox::WorkspaceFiles::Open(config.workspace, sandbox::kInsideWorkspace);
  if (!files.ok()) return Fail(files.error().message());
  auto shared_files = std::make_shared<sandbox::WorkspaceFiles>(std::move(files.value()));
  mcp::ServerOptions opt;
  // Ten seconds more than the longest run the sandbox allows, so a call that hits its own limit
  // can still report that before the server gives up on it. With the 120 s named in the help this
  // makes 130 s.
  opt.call_timeout = config.max_timeout + std::chrono::seconds(10);
  mcp::McpServer server({"sandbox", KOLM_VERSION,
                         python_safe ? "Python in einer Sandbox ohne Netzwerk; Dateien unter /workspace."
                                     : "Befehle und Python in einer Sandbox; Dateien unter /workspace."},
                        sandbox::SandboxTools(config, shared_files), opt);
  // Both variants call themselves "sandbox"; only this key tells them apart at the gateway.
  return Serve(server, global, *args, stop, python_safe ? "sandbox-python-safe" : "sandbox",
               std::string("Sandbox") + (python_safe ? " (nur Python)" : "") + " bereit, Arbeitsordner " +
                   config.workspace);
}

using Secrets = std::map<std::string, std::string>;

// The descriptor's values count as the flags of the same names, after the command line's.
Status AddSecrets(ParsedArgs& args, const std::vector<FlagDef>& flags, const Secrets& secrets) {
  for (const auto& [name, value] : secrets) {
    bool known = false;
    // Only a flag of the chosen connector that takes a value will do. By the help text, a password
    // fits postgres-connector but is refused for sqlite-connector, which has no such flag.
    for (const auto& f : flags) known |= f.name == name && f.takes_value;
    if (!known) return Error("unbekannte Option --" + name);
    // Replaces a value of the same name from the command line.
    args.values[name] = value;
  }
  return Status::Ok();
}

// `rest` is what follows the command: "kolm mcp kolm postgres-connector --host db" arrives as
// kolm, postgres-connector, --host, db. The connector is therefore rest[1], and its flags start at
// index 2.
int Mcp(const ParsedArgs& global, const std::vector<std::string>& rest, const Secrets& secrets,
        StopToken& stop) {
  if (rest.empty() || rest[0] == "--help" || rest[0] == "-h" || rest[0] == "help") return Help(kMcpHelp);
  if (rest[0] != "kolm") return Fail("unbekannter MCP-Server " + rest[0] + " (erwartet: mcp kolm <engine>-connector)");
  if (rest.size() < 2 || rest[1] == "--help" || rest[1] == "-h") return Help(kMcpHelp);
  const connectors::ConnectorDef* params = connectors::FindConnector(rest[1]);
  if (!params) return Fail("unbekannter Connector " + rest[1]);
  // The flags common to all connectors; the connector's own are appended by name alone and so each
  // take a value.
  std::vector<FlagDef> flags = {{"allow-write", false}, {"stdio", false}, {"timeout"}};
  for (const auto& f : params->flags) flags.push_back({f});
  auto args = ParseArgs({rest.begin() + 2, rest.end()}, flags);
  if (!args.ok()) return Fail(args.error().message());
  if (args->help) return Help(kMcpHelp);
  // Has to come before MakeConnectorServer, which gets its settings from args.
  if (Status st = AddSecrets(*args, flags, secrets); !st.ok()) return Fail(st.message());
  if (!args->positional.empty()) return Fail("unerwartetes Argument " + args->positional.front());
  auto server = connectors::MakeConnectorServer(*params, *args, KOLM_VERSION);
  if (!server.ok()) return Fail(server.error().message());
  // `server` keeps ownership here, so the object lives until Serve returns.
  return Serve(**server, global, *args, stop, connectors::ServerKey(*params, *args),
               params->name + " bereit");
}

int Tunnel(const ParsedArgs& global, const std::vector<std::string>& rest, StopToken& stop) {
  if (rest.empty() || rest[0] == "--help" || rest[0] == "-h" || rest[0] == "help") return Help(kTunnelHelp);
  const std::string mode = rest[0];
  if (mode != "expose" && mode != "connect") return Fail("unbekannter Tunnel-Befehl " + mode);
  auto args = ParseArgs({rest.begin() + 1, rest.end()}, {{"public", false}, {"tunnel-id"}, {"listen"}});
  if (!args.ok()) return Fail(args.error().message());
  if (args->help) return Help(kTunnelHelp);
  // Both modes take exactly one positional, a port for expose and a tunnel id for connect.
  if (args->positional.size() != 1)
    return Fail(mode == "expose" ? "tunnel expose braucht genau einen Port" : "tunnel connect braucht genau eine Tunnel-ID");
  auto hub = HubFrom(global);
  if (!hub.ok()) return Fail(hub.error().message());
  tunnel::TunnelOptions o;
  o.hub_url = hub->url;
  o.api_key = hub->key;
  if (mode == "expose") {
    const std::string& port = args->positional[0];
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // *end catches trailing text such as "80x" as well as input without digits. A number too large
    // for long comes back as the largest or smallest long and fails the range check, which also
    // makes the cast to uint16_t lossless.
    if (port.empty() || *end || p < 1 || p > 65535) return Fail("der Port " + port + " ist ungültig");
    o.local_port = static_cast<uint16_t>(p);
    o.is_public = args->Has("public");
    o.tunnel_id = Trim(args->Value("tunnel-id"));
    return tunnel::RunExpose(o, stop);
  }
  // The shared table accepted these flags, so connect has to turn them away itself.
  if (args->Has("public") || args->Has("tunnel-id")) return Fail("--public und --tunnel-id gelten nur für expose");
  o.tunnel_id = Trim(args->positional[0]);
  o.listen = Trim(args->Value("listen"));
  if (o.listen.empty()) return Fail("tunnel connect braucht --listen ADRESSE");
  return tunnel::RunConnect(o, stop);
}

}  // namespace

// The order matters: copy the arguments, blank the originals, read the handed-over descriptor, and
// only then set up the stop token and run a command.
int Main(int argc, char** argv) {
  std::vector<std::string> all(argv + 1, argv + argc);
  // Clears argv only; everything below works on the copies in `all`.
  HideSecretArguments(argc, argv);

  // Global flags come before the command.
  size_t i = 0;
  std::vector<std::string> global_args;
  // Stops at the first word without a leading dash, so in "kolm --url X mcp --help" the --help
  // belongs to mcp.
  while (i < all.size() && StartsWith(all[i], "-")) {
    global_args.push_back(all[i]);
    // Without this the value after --url would be taken for the command. The names must match the
    // flags with a value in the table below; the form --url=X already carries its value in the
    // same word. A flag at the very end is left for ParseArgs to report.
    if ((all[i] == "--url" || all[i] == "--api-key" || all[i] == "--secrets-fd") && i + 1 < all.size())
      global_args.push_back(all[++i]);
    ++i;
  }
  auto global = ParseArgs(global_args, {{"url"}, {"api-key"}, {"secrets-fd"}, {"version", false}});
  if (!global.ok()) return Usage(global.error().message());
  Secrets secrets;
  if (global->Has("secrets-fd")) {
    auto read = ReadSecretFlags(global->Value("secrets-fd"));
    if (!read.ok()) return Fail(read.error().message());
    secrets = std::move(read).value();
    if (auto key = secrets.find("api-key"); key != secrets.end()) {
      // Stored as if given by --api-key, where HubFrom looks first, so it also wins over the
      // command line and the environment.
      global->values["api-key"] = key->second;
      // What remains is meant for a connector. Left in, the key would be refused by AddSecrets or
      // by the check before the other commands.
      secrets.erase(key);
    }
  }
  // Only now: the stop pipe would otherwise take the number of a descriptor not handed over.
  // Outlives Main: the signal thread may still be in Request() when a stop lets Main return.
  static StopToken stop;
  StopOnSignals(stop);
  // Done once before any command, because libcurl would otherwise initialise itself on first use,
  // possibly from several threads at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global->Has("version")) {
    std::printf("kolm %s\n", KOLM_VERSION);
    return 0;
  }
  // A call without a command is answered like --help, with status 0.
  if (global->help || i >= all.size()) return Help(kMainHelp);
  std::string command = all[i];
  std::vector<std::string> rest(all.begin() + static_cast<long>(i) + 1, all.end());
  // An unknown topic falls through to the main help and is not an error.
  if (command == "help") {
    std::string topic = rest.empty() ? "" : rest[0];
    if (topic == "mcp") return Help(kMcpHelp);
    if (topic == "tunnel") return Help(kTunnelHelp);
    if (topic == "sandbox" || topic == "sandbox-python-safe") return Help(kSandboxHelp);
    return Help(kMainHelp);
  }
  if (command == "mcp") return Mcp(*global, rest, secrets, stop);
  // Only connectors take secrets beyond the key.
  if (!secrets.empty()) return Fail("unbekannte Option --" + secrets.begin()->first);
  if (command == "tunnel") return Tunnel(*global, rest, stop);
  if (command == "sandbox") return Sandbox(false, *global, rest, stop);
  if (command == "sandbox-python-safe") return Sandbox(true, *global, rest, stop);
  return Fail("unbekannter Befehl " + command + " (kolm --help zeigt alle)");
}

}  // namespace kolm::tool
