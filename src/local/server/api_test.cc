#include "local/server/api.h"

#include <gtest/gtest.h>

namespace kolm::local {
namespace {

// Every route's failure status follows from its error's kind; the body is the message as it is.
TEST(ErrorAnswerTest, StatusFollowsTheKind) {
  struct Case {
    ErrorCode code;
    int status;
  };
  const Case cases[] = {
      {ErrorCode::kInvalidInput, 400},
      {ErrorCode::kInternal, 400},
      {ErrorCode::kTimedOut, 400},
      {ErrorCode::kUnavailable, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ApiResponse r = ErrorAnswer(Error("die Angaben sind \"unvollständig\"", c.code));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"die Angaben sind \\\"unvollständig\\\"\"}\n");
  }
}

}  // namespace
}  // namespace kolm::local
