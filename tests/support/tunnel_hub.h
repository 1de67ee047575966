// The hub's tunnel endpoint for tests: WebSocket tunnels on 127.0.0.1, and for every exposed
// tunnel a port on 127.0.0.1 whose connections go through it ("public port").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kolm::testing {

class TunnelHub {
 public:
  explicit TunnelHub(std::string api_key);
  // Accepts every key the check accepts (e.g. the keys a hub model has issued).
  explicit TunnelHub(std::function<bool(const std::string&)> key_ok);
  ~TunnelHub();

  // Requests for any other path are passed on, byte for byte, to the HTTP server on
  // 127.0.0.1:port: one address then serves both the hub and its tunnels. Before Start.
  void PassOthersTo(uint16_t port) { upstream_ = port; }

  // Listens on 127.0.0.1:port (0: any free port); again after Stop for a hub restart.
  void Start(uint16_t port = 0);
  // Closes every connection and listener. Tunnel ids and their ports are kept, as a hub keeps
  // them across its restart.
  void Stop();
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until a tunnel is exposed and connected; returns its id (the first one when empty).
  std::optional<std::string> WaitForTunnel(const std::string& id, std::chrono::milliseconds timeout);
  // The port that reaches the tunnel; 0 for an unknown one. Private tunnels have one too, it
  // is just not announced.
  uint16_t TunnelPort(const std::string& id) const;
  // How often the tunnel's exposing side connected.
  int Connects(const std::string& id) const;
  // Breaks every tunnel WebSocket, as a network failure would.
  void DropLinks();
  // Sends one message as it is to the exposing side of the tunnel (bad input for tests).
  void SendToExposer(const std::string& id, std::string message, bool text = false);

  static std::string PublicUrl(const std::string& id) { return "https://" + id + ".tunnel.test"; }

 private:
  struct Record {
    bool is_public = false;
    uint16_t port = 0;
    bool connected = false;
    int connects = 0;
  };
  class Runtime;
  friend class Runtime;

  const std::function<bool(const std::string&)> key_ok_;
  uint16_t upstream_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<Runtime> rt_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Record> tunnels_;
  int next_id_ = 0;
};

}  // namespace kolm::testing
