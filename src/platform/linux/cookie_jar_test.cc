/*
 * Checks the domain rule by itself and then the header built from whole jars, both from a file and
 * from text. The tests on files use cookies.txt in a fresh folder and the real clock; the expiry
 * table passes its own time and writes no file. Expected headers are compared whole, so order and
 * separators count too.
 */
#include "platform/linux/cookie_jar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kolm::platform {
namespace {

TEST(CookieDomainMatches, Table) {
  struct Case {
    const char* host;
    const char* domain;
    bool want;
  };
  // A domain of "." is empty once its dot is gone, and example.com neither equals that nor ends in
  // a dot, so it fails just as "" does. The empty host is accepted before any comparison.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", ".example.com", true},
      {"app.example.com", "example.com", true},
      {"app.example.com", ".example.com", true},
      {"a.b.example.com", ".example.com", true},
      {"notexample.com", "example.com", false},
      {"notexample.com", ".example.com", false},
      {"example.com", "app.example.com", false},
      {"example.org", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      // Only one dot is removed: "..example.com" never matches a real host.
      {"example.com", "..example.com", false},
      {"", "example.com", true},
      {"", "", true},
      {"example.com", "", false},
      {"example.com", ".", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.127.0.0.1", "127.0.0.1", true},
      // Letter case is compared as stored.
      {"Example.com", "example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieDomainMatches(c.host, c.domain), c.want)
        << "host=" << c.host << " domain=" << c.domain;
  }
}

class CookieJarTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolm-cookiejar-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cookies.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call replaces the old content, and the temporary stream closes at the end of the
  // statement, so a read that follows sees the full text.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_;
  std::string path_;
};

TEST_F(CookieJarTest, ReadsCurlJarInFileOrder) {
  // The dated cookies expire far ahead because this test runs on the real clock. The pathed line
  // ends in CRLF, whose CR must not reach the value; the last line has no newline and a seventh
  // tab, which stays in the value.
  Write(
      "# Netscape HTTP Cookie File\n"
      "# https://curl.se/docs/http-cookies.html\n"
      "\n"
      ".example.com\tTRUE\t/\tFALSE\t0\tsid\tabc\n"
      "#HttpOnly_app.example.com\tFALSE\t/\tTRUE\t4102444800\tsession\tx=y\n"
      "other.net\tFALSE\t/\tFALSE\t0\tforeign\t1\n"
      "notexample.com\tFALSE\t/\tFALSE\t0\tlookalike\t2\n"
      "# a comment that looks like a cookie\tFALSE\t/\tFALSE\t0\tno\tno\n"
      "example.com\tFALSE\t/only/here\tFALSE\t4102444800\tpathed\tstill-sent\r\n"
      "short\tline\n"
      "example.com\tFALSE\t/\tFALSE\t0\tempty\t\n"
      "example.com\tFALSE\t/\tFALSE\t0\ttabbed\ta\tb");

  // The secure argument defaults to true, so the cookie marked TRUE is sent.
  EXPECT_EQ(CookieHeaderFromJar(path_, "app.example.com"),
            "sid=abc; session=x=y; pathed=still-sent; empty=; tabbed=a\tb");
  // The session cookie drops out: its domain app.example.com is longer than the host, and a cookie
  // goes from a domain to its subdomains, not upwards.
  EXPECT_EQ(CookieHeaderFromJar(path_, "example.com"),
            "sid=abc; pathed=still-sent; empty=; tabbed=a\tb");
  EXPECT_EQ(CookieHeaderFromJar(path_, "other.net"), "foreign=1");
  EXPECT_EQ(CookieHeaderFromJar(path_, "nowhere.org"), "");
  EXPECT_EQ(CookieHeaderFromJar(path_, ""),
            "sid=abc; session=x=y; foreign=1; lookalike=2; pathed=still-sent; empty=; "
            "tabbed=a\tb");
}

// As a browser: a Secure cookie never over http, an expired one never, a session cookie (expiry
// 0) and one not yet expired always.
TEST_F(CookieJarTest, SecureFlagAndExpiry) {
  // A fixed time makes the edge exact: 1800000000 equals now and has expired, 1800000001 is still
  // good. "bald" is no number and counts as no expiry.
  const long long now = 1'800'000'000;
  struct Case {
    const char* secure;
    const char* expires;
    bool over_https, over_http;
  } cases[] = {
      {"FALSE", "0", true, true},            {"TRUE", "0", true, false},
      {"FALSE", "1", false, false},          {"FALSE", "1799999999", false, false},
      {"FALSE", "1800000000", false, false}, {"FALSE", "1800000001", true, true},
      {"TRUE", "1800000001", true, false},   {"TRUE", "1000000000", false, false},
      {"FALSE", "bald", true, true},
  };
  for (const auto& c : cases) {
    std::string jar = std::string("hub.example\tFALSE\t/\t") + c.secure + "\t" + c.expires +
                      "\tsid\tv\n";
    SCOPED_TRACE(jar);
    EXPECT_EQ(CookieHeaderFromText(jar, "hub.example", true, now), c.over_https ? "sid=v" : "");
    EXPECT_EQ(CookieHeaderFromText(jar, "hub.example", false, now), c.over_http ? "sid=v" : "");
  }
}

TEST_F(CookieJarTest, RereadsTheFileOnEveryCall) {
  Write("example.com\tFALSE\t/\tFALSE\t0\ta\t1\n");
  EXPECT_EQ(CookieHeaderFromJar(path_, "example.com"), "a=1");
  Write("example.com\tFALSE\t/\tFALSE\t0\tb\t2\n");
  EXPECT_EQ(CookieHeaderFromJar(path_, "example.com"), "b=2");
}

TEST_F(CookieJarTest, MissingOrUnreadableFileIsEmpty) {
  EXPECT_EQ(CookieHeaderFromJar(path_, "example.com"), "");
  EXPECT_EQ(CookieHeaderFromJar(dir_, "example.com"), "");  // a folder cannot be read
  Write("");
  // An empty text never enters the line loop, so even the empty host, which takes every cookie,
  // gets nothing.
  EXPECT_EQ(CookieHeaderFromJar(path_, ""), "");
}

}  // namespace
}  // namespace kolm::platform
