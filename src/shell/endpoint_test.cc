#include "shell/endpoint.h"

#include <gtest/gtest.h>

namespace kolm::shell {
namespace {

TEST(NormalizeTest, OneFormPerInstance) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"localhost:3000/app", "http://localhost:3000/app"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[::1]", "http://[::1]"},
      {"Kolm.Example.COM:443/", "https://kolm.example.com"},
      {"  https://kolm.example.com/  ", "https://kolm.example.com"},
      {"HTTPS://Kolm.Example.com:443", "https://kolm.example.com"},
      {"http://kolm.example.com:80/", "http://kolm.example.com"},
      {"http://kolm.example.com:443", "http://kolm.example.com:443"},
      {"https://kolm.example.com:80", "https://kolm.example.com:80"},
      {"https://user:pw@kolm.example.com/a/b?x=1&y=2#frag", "https://kolm.example.com/a/b?x=1&y=2"},
      {"https://kolm.example.com/a%20b/", "https://kolm.example.com/a%20b/"},
      {"https://kolm.example.com/../x/./y", "https://kolm.example.com/../x/./y"},
      {"https://kolm.example.com?q=1", "https://kolm.example.com?q=1"},
      {"https://kolm.example.com/?q=1", "https://kolm.example.com?q=1"},
      {"kolm.example.com/path/", "https://kolm.example.com/path/"},
      {"LOCALHOST", "http://localhost"},
      {"http://[2001:DB8::1]:8443/x", "http://[2001:db8::1]:8443/x"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.in;
    // The normal form is a fixed point.
    EXPECT_EQ(Normalize(got.value()).value(), got.value());
  }
}

TEST(NormalizeTest, RefusesWithFixedMessages) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "die Adresse fehlt"},
      {" \t\n", "die Adresse fehlt"},
      {"kolm example.com", "die Adresse enthält Leerzeichen"},
      {"https://kolm.example.com/a\tb", "die Adresse enthält Leerzeichen"},
      {"https://", "die Adresse ist keine gültige URL"},
      {"https://kolm.example.com:abc", "die Adresse ist keine gültige URL"},
      {"http://:8080/x", "die Adresse ist keine gültige URL"},
      {"ftp://files.example.com", "nur http und https sind erlaubt"},
      {"javascript://kolm.example.com/%0aalert(1)", "nur http und https sind erlaubt"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got.value();
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(FromArgsTest, FindsTheAddress) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"kolm-desktop"}, ""},
      {{"kolm-desktop", "--endpoint", "a.example"}, "a.example"},
      {{"kolm-desktop", "--endpoint= a.example "}, " a.example "},
      {{"kolm-desktop", "--endpoint=", "--endpoint", "b.example"}, ""},
      {{"kolm-desktop", "--", "--endpoint", "a.example"}, ""},
      {{"kolm-desktop", "--endpoint"}, ""},
      {{"kolm-desktop", "--verbose", "--endpoint", "--", "x"}, "--"},
      {{"--endpoint=first", "--endpoint=second"}, "first"},
      {{"kolm-desktop", "-endpoint", "a", "--endpoint=b"}, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromArgs(c.args), c.want);
}

TEST(SchemeForTest, PlainHttpOnlyForLoopbackNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"localhost", "http"},
      {"LocalHost:3000", "http"},
      {"127.0.0.1", "http"},
      {"127.0.0.1:80", "http"},
      {"[::1]:8080", "http"},
      {"::1", "http"},
      {"[::1]", "http"},
      {"127.0.0.2", "https"},
      {"kolm.example.com", "https"},
      {"localhost.example.com", "https"},
  };
  for (const auto& c : cases) EXPECT_EQ(SchemeFor(c.in), c.want) << c.in;
}

TEST(ProcessEndpointTest, CommandLineBeforeEnvironment) {
  setenv("KOLM_OPEN_URL", "  env.example  ", 1);
  EXPECT_EQ(ProcessEndpoint({"x", "--endpoint", "cli.example"}), "cli.example");
  EXPECT_EQ(ProcessEndpoint({"x"}), "env.example");
  EXPECT_EQ(ProcessEndpoint({"x", "--endpoint", "   "}), "env.example");
  unsetenv("KOLM_OPEN_URL");
  EXPECT_EQ(ProcessEndpoint({"x"}), "");
}

}  // namespace
}  // namespace kolm::shell
