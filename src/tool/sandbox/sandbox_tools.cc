/*
 * Builds the tools offered over MCP and the bwrap command line that the program-running ones use.
 * A call to such a tool has its arguments checked by Text and Timeout, then Run wraps the inner
 * command with BwrapCommand, hands it to RunLimited and turns the result into JSON text. The file
 * tools start no process and go through the shared WorkspaceFiles instead. FindBwrap and
 * ProbeSandbox find the bwrap program and test whether it can set up a sandbox on this machine.
 */
#include "tool/sandbox/sandbox_tools.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "tool/sandbox/limited_run.h"

namespace kolm::sandbox {

namespace {

// What a program inside needs of /etc; the rest (shadow, keys, the machine's own settings)
// stays out of sight.
const char* const kEtcEntries[] = {
    "/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime",
    "/etc/nsswitch.conf", "/etc/passwd", "/etc/group", "/etc/hosts", "/etc/resolv.conf", "/etc/ssl",
    "/etc/ca-certificates", "/etc/mime.types", "/etc/services", "/etc/protocols", "/etc/gai.conf",
    "/etc/host.conf"};

// A missing argument and an explicit null are treated alike: an error when required, otherwise an
// empty text. Other types are refused, not converted.
Result<std::string> Text(const Json& args, const char* name, bool required) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    if (required) return Error(std::string("das Argument \"") + name + "\" fehlt");
    return std::string();
  }
  if (!it->is_string()) return Error(std::string("das Argument \"") + name + "\" ist kein Text");
  return it->get<std::string>();
}

Result<std::chrono::milliseconds> Timeout(const SandboxConfig& c, const Json& args,
                                          const mcp::CallContext& ctx) {
  std::chrono::milliseconds t = c.default_timeout;
  if (auto it = args.find("timeout_seconds"); it != args.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() <= 0)
      return Error("das Argument \"timeout_seconds\" ist keine positive Zahl");
    // The count of max_timeout is taken as seconds here. Capping before the conversion keeps a
    // huge number such as 1e300 from overflowing the integer; 0.5 becomes 500 ms.
    double s = std::min(it->get<double>(), static_cast<double>(c.max_timeout.count()));
    t = std::chrono::milliseconds(static_cast<long long>(s * 1000));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  // The run must end half a second before the call's own deadline: with 60 s asked for and 10 s
  // left it gets 9.5 s. With only 0.3 s left the difference is negative, and the lower bound makes
  // it 1 ms.
  return std::max(std::chrono::milliseconds(1), std::min(t, left - std::chrono::milliseconds(500)));
}

// Only a failed start and a timeout are errors. A command that exits with a status other than 0
// gives a normal answer, so the caller sees its exit code and both outputs. The environment passed
// here is that of bwrap itself; the inner program gets the one set up in BwrapCommand.
Result<std::string> Run(const SandboxConfig& c, const std::vector<std::string>& inner, const std::string& input,
                        std::chrono::milliseconds timeout, const mcp::CallContext& ctx) {
  auto r = RunLimited(BwrapCommand(c, inner), {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, input,
                      RunLimits{timeout, c.output_cap}, [&] { return ctx.Cancelled(); });
  if (!r.ok()) return r.error().Wrap("die Sandbox startet nicht");
  // Output gathered before the timeout is dropped. The limit in the message is rounded up to whole
  // seconds, so 1500 ms reads as 2 s and 1 ms as 1 s, not 0.
  if (r->timed_out)
    return Error("Zeitüberschreitung: der Befehl lief länger als " +
                 std::to_string((timeout.count() + 999) / 1000) + " s und wurde beendet");
  OrderedJson j;
  j["exitCode"] = r->exit_code;
  if (r->signal) j["signal"] = r->signal;
  j["stdout"] = r->out;
  j["stderr"] = r->err;
  if (r->truncated) j["truncated"] = true;
  // Program output may be any bytes, and the cap can cut a character in half. Without the replace
  // handler dump would throw on invalid UTF-8.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Json Schema(Json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// The schema names only the type; Timeout refuses zero and negative values and applies the upper
// limit.
const Json kTimeoutProp = {{"type", "number"}, {"description", "Zeitlimit in Sekunden"}};

}  // namespace

Result<std::string> FindBwrap() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon after it: end becomes dirs.size() and start one more, which ends
  // the loop. Empty entries, as in "/bin::/usr/bin", are skipped and not taken as the current
  // folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string cand = dir + "/bwrap";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return Error("bubblewrap (bwrap) ist nicht installiert; ohne es startet die Sandbox nicht");
}

// The order of the arguments matters, since bwrap carries out its mounts in the order given: the
// system folders come first, the remount of the root last, and the inner command after "--".
std::vector<std::string> BwrapCommand(const SandboxConfig& c, const std::vector<std::string>& inner) {
  std::vector<std::string> a = {c.bwrap, "--die-with-parent", "--new-session", "--unshare-all"};
  // --unshare-all also cuts off the network; --share-net gives it back.
  if (!c.python_safe) a.push_back("--share-net");
  if (::geteuid() == 0) {
    // Root outside stays root in a user namespace; inside it is nobody.
    a.insert(a.end(), {"--unshare-user", "--uid", "65534", "--gid", "65534"});
  }
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    // symlink_status does not follow links, so a /bin that links to usr/bin is recreated as a link
    // into the bound /usr, while a real folder is bound by itself. One that does not exist adds
    // nothing.
    auto st = std::filesystem::symlink_status(d, ec);
    if (ec) continue;
    if (std::filesystem::is_symlink(st))
      a.insert(a.end(), {"--symlink", std::filesystem::read_symlink(d, ec).string(), d});
    else if (std::filesystem::is_directory(st))
      a.insert(a.end(), {"--ro-bind", d, d});
  }
  // The -try form passes over entries this machine does not have; plain --ro-bind would make bwrap
  // fail.
  for (const char* e : kEtcEntries) a.insert(a.end(), {"--ro-bind-try", e, e});
  glob_t g{};
  if (::glob("/etc/python3*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) a.insert(a.end(), {"--ro-bind", g.gl_pathv[i], g.gl_pathv[i]});
  ::globfree(&g);
  // The workspace is bound writable. --clearenv has to precede the --setenv options, or it would
  // wipe them. --remount-ro affects only the root mount itself, so /workspace and /tmp stay
  // writable; it comes last because bwrap must first create the mount points there. "--" keeps
  // bwrap from reading the inner command as options of its own.
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--bind", c.workspace,
                     kInsideWorkspace, "--chdir", kInsideWorkspace, "--clearenv", "--setenv", "PATH",
                     "/usr/local/bin:/usr/bin:/bin", "--setenv", "HOME", kInsideWorkspace, "--setenv",
                     "LANG", "C.UTF-8", "--setenv", "TMPDIR", "/tmp", "--setenv", "PYTHONDONTWRITEBYTECODE",
                     "1", "--remount-ro", "/", "--"});
  a.insert(a.end(), inner.begin(), inner.end());
  return a;
}

// Runs /bin/true through the same command line as the tools, so a refusal, for instance of user
// namespaces, shows up here and not in the first call.
Status ProbeSandbox(const SandboxConfig& c) {
  auto r = RunLimited(BwrapCommand(c, {"/bin/true"}), {"PATH=/usr/bin:/bin"}, "",
                      RunLimits{std::chrono::seconds(20), 4096}, nullptr);
  if (!r.ok()) return r.error().Wrap("bubblewrap startet nicht");
  // A run killed at the 20 s limit also lands here, as exit_code is then -1.
  if (r->exit_code != 0) {
    std::string why = Trim(r->err);
    if (why.empty()) why = "Exit-Status " + std::to_string(r->exit_code);
    return Error("bubblewrap kann hier keine Sandbox einrichten: " + why);
  }
  return Status::Ok();
}

// The handlers hold their own copy of c and a share in files, so they stay valid after this
// function returns.
std::vector<mcp::Tool> SandboxTools(const SandboxConfig& c, std::shared_ptr<WorkspaceFiles> files) {
  std::vector<mcp::Tool> tools;
  tools.push_back(
      {"run_python",
       c.python_safe ? "Führt Python-Code in der Sandbox aus (ohne Netzwerk); Arbeitsordner /workspace."
                     : "Führt Python-Code in der Sandbox aus; Arbeitsordner /workspace.",
       Schema({{"code", {{"type", "string"}}}, {"timeout_seconds", kTimeoutProp}}, {"code"}),
       [c](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
         auto code = Text(args, "code", true);
         if (!code.ok()) return code.error();
         auto t = Timeout(c, args, ctx);
         if (!t.ok()) return t.error();
         // The "-" makes Python read the program from standard input, so the code needs no quoting
         // and meets no limit on argument length. It also means the code finds no further input to
         // read.
         return Run(c, {"/usr/bin/python3", "-"}, *code, *t, ctx);
       },
       // Code may change the workspace; without python-safe it also reaches the network.
       {"Python-Code ausführen", false, true, !c.python_safe}});
  // With python_safe set, run_python is the sole tool; the shell and the file tools are left out.
  if (c.python_safe) return tools;
  tools.push_back({"run_command", "Führt einen Shell-Befehl in der Sandbox aus; Arbeitsordner /workspace.",
                   Schema({{"command", {{"type", "string"}}}, {"timeout_seconds", kTimeoutProp}}, {"command"}),
                   [c](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
                     auto cmd = Text(args, "command", true);
                     if (!cmd.ok()) return cmd.error();
                     auto t = Timeout(c, args, ctx);
                     if (!t.ok()) return t.error();
                     // The command is one argument to sh, which does the parsing. Its input is
                     // empty, so a command that reads it sees the end at once.
                     return Run(c, {"/bin/sh", "-c", *cmd}, "", *t, ctx);
                   },
                   {"Shell-Befehl ausführen", false, true, true}});
  tools.push_back({"read_file", "Liest eine Textdatei aus dem Arbeitsordner.",
                   Schema({{"path", {{"type", "string"}}}}, {"path"}),
                   [c, files](const Json& args, const mcp::CallContext&) -> Result<std::string> {
                     auto path = Text(args, "path", true);
                     if (!path.ok()) return path.error();
                     return files->Read(*path, c.max_file_bytes);
                   },
                   {"Datei lesen"}});
  tools.push_back({"write_file", "Schreibt eine Textdatei in den Arbeitsordner (Ordner werden angelegt).",
                   Schema({{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}, {"path", "content"}),
                   [c, files](const Json& args, const mcp::CallContext&) -> Result<std::string> {
                     auto path = Text(args, "path", true);
                     if (!path.ok()) return path.error();
                     auto content = Text(args, "content", true);
                     if (!content.ok()) return content.error();
                     // Checked before Write, so content over the limit leaves the workspace
                     // untouched; content of exactly the limit passes.
                     if (content->size() > c.max_file_bytes) return Error("der Inhalt ist zu groß");
                     Status st = files->Write(*path, *content);
                     if (!st.ok()) return st.error();
                     return "geschrieben: " + std::to_string(content->size()) + " Bytes";
                   },
                   {"Datei schreiben", false, true}});
  tools.push_back({"list_files", "Listet einen Ordner im Arbeitsordner auf.",
                   Schema({{"path", {{"type", "string"}}}}, {}),
                   [files](const Json& args, const mcp::CallContext&) -> Result<std::string> {
                     // The path is optional here; when it is missing, List receives an empty text.
                     auto path = Text(args, "path", false);
                     if (!path.ok()) return path.error();
                     auto list = files->List(*path);
                     if (!list.ok()) return list.error();
                     // File names on Linux need not be valid UTF-8, so bad bytes are replaced here
                     // as well.
                     return list->dump(2, ' ', false, Json::error_handler_t::replace);
                   },
                   {"Ordner auflisten"}});
  return tools;
}

}  // namespace kolm::sandbox
