// A program around the GTK window shell alone, driven by shell_test.py: it prints every hook call
// as one line on standard output, and later launches steer the window through the context.
//
//   shell_host                    the first launch opens the window with the pages below
//   shell_host eval JS | reload | start | show     a later launch, handed to the first
//   shell_host pick | pickdir     asks for a file or folder; prints "picked PATH" (JSON)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/json.h"
#include "platform/window_shell.h"

namespace {

const char kIndex[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Shell host</title><script src="app.js"></script></head>
<body><p id="out">shell host</p><input id="field" value="x"></body></html>
)";

// Calls every method shape once and reports what the page saw in one last call.
const char kScript[] = R"(
(async () => {
  const k = window.webkit.messageHandlers.kolmApp;
  const settle = p => p.then(v => ({ok: v}), e => ({err: (e && e.message) || String(e)}));
  const order = [];
  const slow = settle(k.postMessage({method: "Slow", args: []})).then(r => (order.push("slow"), r));
  const echo = settle(k.postMessage({method: "Echo", args: [1, "grün <&>", {a: null, b: [true]}]}))
      .then(r => (order.push("echo"), r));
  const results = {
    echo: await echo,
    slow: await slow,
    order,
    fail: await settle(k.postMessage({method: "Fail", args: []})),
    text: await settle(k.postMessage({method: "Text"})),
    unknown: await settle(k.postMessage({method: "Nope", args: []})),
    malformed: await settle(k.postMessage("kein Objekt")),
    data: await fetch("data/info.json").then(
        async r => ({type: r.headers.get("content-type"), body: await r.json()}),
        e => ({err: String(e)})),
    missing: await fetch("missing.txt").then(r => ({status: r.status}), e => ({err: String(e)})),
    href: location.href,
  };
  await k.postMessage({method: "Report", args: [results]});
})();
)";

const char kInfo[] = R"({"answer": 42})";

std::mutex out_mu;
std::thread::id main_thread;
std::atomic<kolm::platform::WindowContext*> context{nullptr};

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* Where() {
  return std::this_thread::get_id() == main_thread ? "main" : "background";
}

// Notes when a hook that must run one call at a time overlaps with itself.
class Serial {
 public:
  explicit Serial(std::atomic<int>& active) : active_(active) {
    if (active_.fetch_add(1) != 0) Print("overlap");
  }
  ~Serial() { active_.fetch_sub(1); }

 private:
  std::atomic<int>& active_;
};

std::atomic<int> dom_ready_active{0};
std::atomic<int> second_active{0};

}  // namespace

int main(int argc, char** argv) {
  main_thread = std::this_thread::get_id();
  static const kolm::EmbeddedTree pages({
      {"index.html", kIndex},
      {"app.js", kScript},
      {"data/info.json", kInfo},
  });
  kolm::platform::WindowOptions options;
  options.title = "KOLM AI Shell Host";
  options.pages = &pages;
  options.app_id = "kolm.test.ShellHost";

  kolm::platform::ShellCallbacks callbacks;
  callbacks.startup = [](kolm::platform::WindowContext* ctx) {
    context = ctx;
    Print(std::string("startup ") + Where());
  };
  callbacks.dom_ready = [](kolm::platform::WindowContext*) {
    Serial serial(dom_ready_active);
    Print(std::string("dom_ready ") + Where());
    // Long enough that a second load finishing meanwhile would overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  callbacks.second_instance = [](std::vector<std::string> args, std::string cwd) {
    Serial serial(second_active);
    Print("second " + kolm::DumpCompact(kolm::Json(args)) + " " + cwd + " " + Where());
    kolm::platform::WindowContext* ctx = context.load();
    if (!ctx || args.size() < 2) return;
    const std::string& op = args[1];
    if (op == "eval" && args.size() > 2) ctx->EvaluateScript(args[2]);
    if (op == "reload") ctx->Reload();
    if (op == "start") ctx->LoadStartPage();
    if (op == "show") ctx->ShowWindow();
    if (op == "pick" || op == "pickdir") {
      // The chooser waits for the user; the hand-over must not.
      std::thread([ctx, dirs = op == "pickdir"] {
        auto r = ctx->PickPath(dirs);
        Print("picked " +
              kolm::DumpCompact(kolm::Json(r.ok() ? r.value() : "error " + r.error().message())));
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  callbacks.call_method = [](const std::string& method,
                             const kolm::Json& args) -> kolm::Result<kolm::Json> {
    Print("call " + method + " " + kolm::DumpCompact(args) + " " + Where());
    if (method == "Echo") return args;
    if (method == "Slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return kolm::Json("langsam");
    }
    if (method == "Fail") return kolm::Error("absichtlich gescheitert");
    if (method == "Text") return kolm::Json("nur Text");
    if (method == "Report") {
      Print("report " + kolm::DumpCompact(args.empty() ? kolm::Json() : args[0]));
      return kolm::Json(nullptr);
    }
    return kolm::Error("unbekannte Methode: " + method);
  };

  kolm::Status status = kolm::platform::RunWindowShell(options, std::move(callbacks), argc, argv);
  if (!status.ok()) {
    std::fprintf(stderr, "Error: %s\n", status.message().c_str());
    return 1;
  }
  Print("exit");
  return 0;
}
