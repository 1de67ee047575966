// A stand-in for the hub's upload route inside the test process: records every upload and can
// be told to refuse them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/print/print_service.h"

namespace kolm::local::testing {

// Runs an HTTP server on a loopback port and records each upload it accepts, in order of arrival.
// The route handler runs on the server's threads while a test reads the records and switches
// refusal on or off, so mu_ guards fail_ and uploads_. Uploader() gives the sending side, to be
// called with address(); WaitFor() blocks until enough uploads are in, and uploads() then shows
// them.
class TestHub {
 public:
  struct Upload {
    std::string cookie, space_id, filename, content_type, content;
  };

  TestHub() {
    server_.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      // A refused upload leaves no record and does not wake WaitFor.
      if (fail_) {
        res.status = 500;
        return;
      }
      Upload u;
      u.cookie = req.get_header_value("Cookie");
      u.space_id = req.get_file_value("spaceId").content;
      auto file = req.get_file_value("file");
      u.filename = file.filename;
      u.content_type = file.content_type;
      u.content = file.content;
      uploads_.push_back(std::move(u));
      cv_.notify_all();
      res.set_content("{}", "application/json");
    });
    // Binding comes before the thread starts, so address() already has the real port when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestHub() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_fail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  // Returns a copy, so the caller can look through it without the lock while further uploads
  // arrive.
  std::vector<Upload> uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }
  // Waits until n uploads arrived; false after the time-out.
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait, so uploads that came in earlier count too.
    return cv_.wait_for(lock, timeout, [&] { return uploads_.size() >= n; });
  }

  // Posts the document as a multipart form, as the hub client does.
  static UploadFn Uploader() {
    return [](const std::string& address, const std::string& cookie, const std::string& space,
              const std::string& filename, const std::string& type,
              std::string_view content) -> Status {
      httplib::Client c(address);
      httplib::MultipartFormDataItems items = {{"spaceId", space, "", ""},
                                               {"file", std::string(content), filename, type}};
      auto r = c.Post("/upload", {{"Cookie", cookie}}, items);
      if (!r) return Error("der Hub ist nicht erreichbar");
      if (r->status != 200)
        return Error("Hochladen fehlgeschlagen: HTTP " + std::to_string(r->status));
      return Status::Ok();
    };
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
  std::vector<Upload> uploads_;
};

}  // namespace kolm::local::testing
