// The loopback listener: one I/O thread reads and writes every connection, a pool of up to
// 64 workers runs the handlers that may block.
//
// Event-driven rather than the HTTP library's thread per connection: there an idle or slow
// connection holds a thread until its read time-out, so enough of them lock every authorised
// client out, and each new connection starts a thread, which aborts the program once none can
// be had. Here a connection that has sent no complete header costs a socket and a small buffer,
// has a deadline, and is the first to be closed when the cap is reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "local/server/api.h"

namespace kolm::local {

struct FrontRequest {
  ApiRequest api;
  bool has_token = false;
  std::string token;
};

struct FrontLimits {
  // Connections open at once; 0 takes it from the descriptor limit.
  size_t max_connections = 0;
  // Start line and header lines together, and the number of header lines.
  size_t header_bytes = 16 * 1024;
  size_t header_count = 100;
  // From the connection's start (or the previous answer) to the end of the header.
  std::chrono::milliseconds header_timeout{4000};
  std::chrono::milliseconds keep_alive_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // How long the rest of a refused request is read and dropped before the close, so that the
  // client gets the answer rather than a reset.
  std::chrono::milliseconds linger{1000};
  int workers = 64;
};

class HttpFront {
 public:
  struct Handlers {
    // On the I/O thread, once the header is in: true reads the body and answers on a worker;
    // false answers at once on the I/O thread (pages, refusals) without reading any body.
    std::function<bool(const FrontRequest&)> needs_worker;
    std::function<ApiResponse(const FrontRequest&)> answer;
    // On the I/O thread, for a request needs_worker took that has no body and keeps its
    // connection: the whole answer on the wire (KeptAliveWire), when it is ready without any
    // wait; null sends the request to a worker as usual. May be empty.
    std::function<std::shared_ptr<const std::string>(const FrontRequest&)> ready;
  };

  // The bytes Serve writes for this answer on a connection that stays open.
  static std::string KeptAliveWire(const ApiResponse& answer);
  // The same for an answer whose body is held elsewhere.
  static std::string KeptAliveWire(int status, const std::string& content_type,
                                   std::string_view body);

  // Binds 127.0.0.1 on a free port; does not accept yet.
  static Result<std::unique_ptr<HttpFront>> Bind(FrontLimits limits);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  int port() const;
  // Starts the I/O thread and the workers; a thread that cannot be started is done without.
  void Serve(Handlers handlers);
  // Closes every connection, lets running handlers finish and joins the threads.
  void Stop();

  struct Impl;

 private:
  explicit HttpFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Headers every answer carries, pages and API alike.
extern const char kContentSecurityPolicy[];

}  // namespace kolm::local
