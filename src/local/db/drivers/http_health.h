// One GET with exact headers and a deadline, for health checks of hosted databases.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "local/db/drivers/deadline.h"

namespace kolm::db {

struct HttpStatus {
  bool bad_address = false;  // the request could not be built from the address
  int status = 0;
  std::string error;  // transport error, empty when an answer came
};

// Sends GET to url with the headers; the body is not kept.
HttpStatus HttpGetStatus(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         Deadline d);

}  // namespace kolm::db
