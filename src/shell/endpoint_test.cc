/*
 * Checks address handling with tables of input and expected result: the normal form, the refusals,
 * the argument scan and the scheme picked for a bare host. The functions are called directly,
 * without a fixture. Only the last test touches process-wide state, the variable KOLM_OPEN_URL,
 * which it sets and clears itself.
 */
#include "shell/endpoint.h"

#include <gtest/gtest.h>

namespace kolm::shell {
namespace {

// Near pairs of rows show what is folded together and what is not: ports 80 and 443 vanish only
// under their own scheme, host letters are lowered while the path keeps its case, and a lone slash
// goes while "/path/" stays.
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
      {"HTTP://Kolm.Example.com/A", "http://kolm.example.com/A"},
      {"hTtPs://kolm.example.com:443/", "https://kolm.example.com"},
      // Without "://" the text before the first ":" reads as user information, not a scheme.
      {"mailto:someone@kolm.example.com", "https://kolm.example.com"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    // Ends the test at the first refusal, because the lines below need a value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.in;
    // The normal form is a fixed point.
    EXPECT_EQ(Normalize(got.value()).value(), got.value());
  }
}

// The message tells which check refused first: blank text comes before inner spaces, spaces before
// the URL form, and the URL form before the choice of scheme.
TEST(NormalizeTest, RefusesWithFixedMessages) {
  // "://kolm.example.com" already contains "://", so no scheme is added and the empty name in
  // front is refused. "1ftp" fails on its leading digit, "f_tp" on the underscore.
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
      {"javascript://kolm.example.com/%0aalert(1)", "nur http und https sind erlaubt"},
      // Any other scheme: refused as a scheme when the address has a host, else as no URL.
      {"ftp://files.example.com", "nur http und https sind erlaubt"},
      {"ftp:///pub/x", "die Adresse ist keine gültige URL"},
      {"FTP://Files.Example.com/pub", "nur http und https sind erlaubt"},
      {"file://server.invalid/share", "nur http und https sind erlaubt"},
      {"file://localhost/etc/passwd", "nur http und https sind erlaubt"},
      {"File://server.invalid/share", "nur http und https sind erlaubt"},
      {"file:///tmp/x", "die Adresse ist keine gültige URL"},
      {"FILE:///tmp/x", "die Adresse ist keine gültige URL"},
      {"ws://kolm.example.com/socket", "nur http und https sind erlaubt"},
      {"WSS://kolm.example.com:8443", "nur http und https sind erlaubt"},
      {"ws:///socket", "die Adresse ist keine gültige URL"},
      {"mailto://someone@kolm.example.com", "nur http und https sind erlaubt"},
      {"mailto:///someone", "die Adresse ist keine gültige URL"},
      {"x-custom+v1.2://kolm.example.com", "nur http und https sind erlaubt"},
      {"://kolm.example.com", "die Adresse ist keine gültige URL"},
      {"http:///kolm.example.com", "die Adresse ist keine gültige URL"},
      {"https://user@/x", "die Adresse ist keine gültige URL"},
      {"1ftp://files.example.com", "die Adresse ist keine gültige URL"},
      {"f_tp://files.example.com", "die Adresse ist keine gültige URL"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    // The streamed value is evaluated only when the assertion fails, which is when there is one.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got.value();
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

// The first match wins even with an empty value: "--endpoint=" ends the scan before "b.example" is
// seen. Index 0 is scanned like the rest, as the row without a program name shows.
TEST(FromArgsTest, FindsTheAddress) {
  using Args = std::vector<std::string>;
  // A "--" directly after "--endpoint" is taken as its value; met on its own it ends the scan.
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

// The whole host must match, not a prefix, so "localhost.example.com" gets https.
TEST(SchemeForTest, PlainHttpOnlyForLoopbackNames) {
  // "[::1]:8080" loses port and brackets in the split, "::1" cannot be split and is compared
  // whole, and "[::1]" is stripped afterwards; all three end as "::1".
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
  // The last argument overwrites a value inherited from the surroundings, so the outcome does not
  // depend on it.
  setenv("KOLM_OPEN_URL", "  env.example  ", 1);
  EXPECT_EQ(ProcessEndpoint({"x", "--endpoint", "cli.example"}), "cli.example");
  EXPECT_EQ(ProcessEndpoint({"x"}), "env.example");
  // A blank argument counts as not given.
  EXPECT_EQ(ProcessEndpoint({"x", "--endpoint", "   "}), "env.example");
  // Leaves the last check with no source at all, and later tests in this process with no leftover
  // value.
  unsetenv("KOLM_OPEN_URL");
  EXPECT_EQ(ProcessEndpoint({"x"}), "");
}

}  // namespace
}  // namespace kolm::shell
