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

}  // namespace

ConnectorStart ToolConnectorStart() {
  return [](const std::string& path,
            const std::vector<std::string>& args) -> Result<std::shared_ptr<Connector>> {
    // The hub address and key travel on the command line; the environment stays as it is.
    auto proc = StartCommand(path, args, OwnEnvironment(), SpawnOptions{.discard_stdout = true});
    if (!proc.ok()) return proc.error();
    return std::shared_ptr<Connector>(std::make_shared<ToolConnector>(std::move(proc).value()));
  };
}

}  // namespace kolm::local
