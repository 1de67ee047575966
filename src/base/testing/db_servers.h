// The private database servers of tests/fixtures/db_servers.sh, as its variables describe them.
// Under scripts/test.sh (KOLM_TEST_DB_REQUIRED set) a missing server fails the test; by hand
// without the fixture the test is skipped.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kolm::testing {

struct DbServer {
  std::string host, port, user, password, database;
};

// kind: "PG", "MARIADB" or "REDIS".
inline std::optional<DbServer> FixtureServer(const std::string& kind) {
  auto get = [&](const char* what) {
    const char* v = getenv(("KOLM_TEST_" + kind + "_" + what).c_str());
    return v ? std::string(v) : std::string();
  };
  DbServer s{get("HOST"), get("PORT"), get("USER"), get("PASSWORD"), get("DATABASE")};
  if (s.host.empty() || s.port.empty()) return std::nullopt;
  return s;
}

inline bool FixtureRequired() {
  return getenv("KOLM_TEST_DB_REQUIRED") != nullptr;
}

}  // namespace kolm::testing

// Declares `server` for the fixture's server of that kind, or ends the test.
#define KOLM_NEED_DB_SERVER(server, kind)                                                     \
  auto server##_found = ::kolm::testing::FixtureServer(kind);                                 \
  if (!server##_found) {                                                                      \
    if (::kolm::testing::FixtureRequired())                                                   \
      FAIL() << "the " kind " server of tests/fixtures/db_servers.sh is not running";         \
    GTEST_SKIP() << "no " kind " server: run eval \"$(tests/fixtures/db_servers.sh start)\""; \
  }                                                                                           \
  const ::kolm::testing::DbServer& server = *server##_found
