#include "local/db/tool_connector.h"

#include <signal.h>

#include "local/tools/process.h"

namespace kolm::local {
namespace {

class ToolConnector : public Connector {
 public:
  explicit ToolConnector(std::shared_ptr<CommandProc> proc) : proc_(std::move(proc)) {}
  void Kill() override { proc_->Signal(SIGKILL); }
  // Only exit status 0 is no error here; a connector ended by SIGTERM did end.
  std::string Wait() override {
    ProcEnd end = proc_->Wait();
    return end.description == "exit status 0" ? std::string() : end.description;
  }
  std::string Stderr() override { return proc_->out().String(); }

 private:
  std::shared_ptr<CommandProc> proc_;
};

// The hub address travels on the command line, the key and the password through the descriptor
// that the tool reads at its start; the environment stays as it is.
Result<std::shared_ptr<Connector>> StartToolConnector(
    const std::string& path, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& secrets) {
  SpawnOptions options{.discard_stdout = true};
  std::vector<std::string> all;
  for (const auto& [name, value] : secrets)
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return Error("ein Passwort oder Key mit einem Nullzeichen lässt sich nicht übergeben");
  if (!secrets.empty()) {
    // Name and value, each ended by a NUL byte, as they would be on a command line.
    for (const auto& [name, value] : secrets) {
      options.secrets.append(name).push_back('\0');
      options.secrets.append(value).push_back('\0');
    }
    all = {"--secrets-fd", std::to_string(kChildFd3)};
  }
  all.insert(all.end(), args.begin(), args.end());
  auto proc = StartCommand(path, all, OwnEnvironment(), options);
  if (!proc.ok()) return proc.error();
  return std::shared_ptr<Connector>(std::make_shared<ToolConnector>(std::move(proc).value()));
}

}  // namespace

ConnectorStart ToolConnectorStart() {
  return StartToolConnector;
}

}  // namespace kolm::local
