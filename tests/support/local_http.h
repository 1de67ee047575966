// A small HTTP server on 127.0.0.1 for the service behind a tunnel. Unlike a test server with
// a tiny listen backlog it takes a hundred connections at once, as a real local service does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kolm::testing {

class LocalHttp {
 public:
  // handler: (method, target, body) -> response body, always status 200.
  using Handler = std::function<std::string(const std::string& method, const std::string& target,
                                            const std::string& body)>;
  explicit LocalHttp(Handler handler);
  ~LocalHttp();
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kolm::testing
