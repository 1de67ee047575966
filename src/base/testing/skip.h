// Cases this machine cannot run. Elsewhere they are skipped and say why; on CI (CI=true) the
// same case fails, so that a runner lacking what it needs never turns it into a quiet pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kolm::testing {

inline bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace kolm::testing

// Ends the test: a skip, or on CI a failure, with the reason.
#define KOLM_CANNOT_RUN(why)                                        \
  do {                                                              \
    if (::kolm::testing::OnCi()) GTEST_FAIL() << "CI=true: " << why; \
    GTEST_SKIP() << why;                                            \
  } while (0)
