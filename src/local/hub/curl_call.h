// The libcurl handle behind every hub request: one easy handle per call, certificate checks on,
// only http and https, no signals, nothing added to the headers we set but Host and the length.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::local {

class CurlCall {
 public:
  CurlCall();
  ~CurlCall();
  CurlCall(const CurlCall&) = delete;
  CurlCall& operator=(const CurlCall&) = delete;

  // Parses url with libcurl's parser; its message on failure.
  Status SetURL(const std::string& url);
  // A full header line "Name: value"; "Name;" sends the header with an empty value.
  void AddHeader(const std::string& line);
  // method with an optional body; the body must outlive Perform.
  void SetMethod(std::string_view method, const std::string* body);
  // A multipart body (POST); the call takes ownership.
  void SetMime(curl_mime* mime);
  void SetTimeout(std::chrono::milliseconds t);
  CURL* handle() { return curl_; }

  // Runs the exchange; on_data gets the body as it comes and returns false to stop reading. True
  // when an answer arrived (a status line), whatever happened to its body afterwards.
  bool Perform(const std::function<bool(std::string_view)>& on_data);
  long status() const { return status_; }
  // The body broke off (a cut connection, a time-out); not when on_data asked to stop.
  bool body_cut() const { return body_cut_; }
  // "413 Payload Too Large": the final status line without its protocol.
  const std::string& status_text() const { return status_text_; }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string method_;
  const std::function<bool(std::string_view)>* on_data_ = nullptr;
  long status_ = 0;
  bool stopped_ = false;
  bool body_cut_ = false;
  std::string status_text_;
};

}  // namespace kolm::local
