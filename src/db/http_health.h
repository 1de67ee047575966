// One GET with exact headers and a deadline, for health checks of hosted databases.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"

namespace kolm::db {

struct HttpStatus {
  bool bad_address = false;  // the request could not be built from the address
  int status = 0;
  std::string error;  // transport error, empty when an answer came
};

struct HttpAnswer {
  bool bad_address = false;
  int status = 0;
  std::string error;  // transport error, empty when an answer came
  std::string body;   // at most max_body bytes
  bool body_cut = false;  // the body was longer
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// One request with a body (empty for none) and the answer's body, kept up to max_body bytes.
HttpAnswer HttpFetch(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, size_t max_body, Deadline d);

// Sends GET to url with the headers; the body is not kept.
HttpStatus HttpGetStatus(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         Deadline d);

}  // namespace kolm::db
