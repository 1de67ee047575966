// The tunnel commands: expose a local port through the hub, or open a hub tunnel locally.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tool/stop.h"

namespace kolm::tunnel {

struct TunnelOptions {
  std::string hub_url;  // without trailing "/"
  std::string api_key;
  std::string path = "/api/tunnels/ws";
  std::string tunnel_id;   // expose: the id to keep (optional); connect: the tunnel to open
  uint16_t local_port = 0;  // expose
  bool is_public = false;   // expose
  std::string listen;       // connect: host:port
  std::chrono::milliseconds min_pause{1000};
  std::chrono::milliseconds max_pause{30000};
};

// Both run until a stop is requested (0), the hub refuses the key (2) or the local side cannot
// be set up (1). The public address goes to standard output as its own line.
int RunExpose(const TunnelOptions& options, tool::StopToken& stop);
int RunConnect(const TunnelOptions& options, tool::StopToken& stop);

struct HubTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // the instance's own path prefix joined with the tunnel path
};
Result<HubTarget> ParseHubUrl(const std::string& hub_url, const std::string& path);

// "host:port", "[v6]:port" or a bare port (then on 127.0.0.1).
Result<std::pair<std::string, uint16_t>> ParseListen(const std::string& listen);

}  // namespace kolm::tunnel
