// The window shell: the native main window with its web view. The shell logic above uses only
// this interface; the GTK backend implements it, and a macOS backend can follow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"

namespace kolm::platform {

// Operations on the running main window. Callable from any thread; the backend marshals them to
// the UI thread and returns without waiting.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void EvaluateScript(const std::string& script) = 0;
  virtual void Reload() = 0;
  // Loads the start page of the embedded page set again (the chooser).
  virtual void LoadStartPage() = 0;
  // Un-minimises the main window and brings it to the front.
  virtual void ShowWindow() = 0;
};

struct WindowOptions {
  std::string title = "KOLM AI";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 640;
  uint8_t background[4] = {18, 19, 24, 255};  // RGBA
  // Served under kolm-app://app/; start_page is loaded first.
  const EmbeddedTree* pages = nullptr;
  std::string start_page = "index.html";
  // Application id for the single-instance lock (a valid D-Bus name).
  std::string app_id;
};

struct ShellCallbacks {
  // Once, on a background thread, as soon as the window exists.
  std::function<void(WindowContext*)> startup;
  // After every finished navigation of the main web view; calls come one after another on a
  // background thread.
  std::function<void(WindowContext*)> dom_ready;
  // Another launch of the program handed over its arguments (program path first) and working
  // folder; calls come one after another on a background thread.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_instance;
  // A method called by a page of the embedded page set (never by a remote page). Runs on a new
  // background thread; the value resolves the page's promise, an error rejects it with its
  // message.
  std::function<Result<Json>(const std::string& method, const Json& args)> call_method;
};

// Runs the window shell until the application quits. A second launch hands its arguments to the
// running one and returns at once. Fails when no window can be shown (no display).
Status RunWindowShell(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                      char** argv);

}  // namespace kolm::platform
