/*
 * Checks the hub URL and listen address parsers on fixed inputs, without opening a connection.
 */
#include "tool/tunnel/tunnel_client.h"

#include <gtest/gtest.h>

namespace kolm::tunnel {
namespace {

TEST(ParseHubUrl, FindsHostPortAndPath) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, path;
  } cases[] = {
      {"https://hub.example.com", true, "hub.example.com", "443", "/api/tunnels/ws"},
      {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "/api/tunnels/ws"},
      {"https://example.com/instanz/", true, "example.com", "443", "/instanz/api/tunnels/ws"},
      {"http://[::1]:9", false, "::1", "9", "/api/tunnels/ws"},
  };
  // ASSERT rather than EXPECT on ok(), since the lines after it read the value.
  for (const auto& c : cases) {
    auto t = ParseHubUrl(c.url, "/api/tunnels/ws");
    ASSERT_TRUE(t.ok()) << c.url;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
  }
  // The first has a scheme other than http or https, the second none at all.
  EXPECT_FALSE(ParseHubUrl("ftp://x", "/p").ok());
  EXPECT_FALSE(ParseHubUrl("kein url", "/p").ok());
}

TEST(ParseListen, AcceptsTheUsualForms) {
  EXPECT_EQ(ParseListen("127.0.0.1:8080").value(), std::make_pair(std::string("127.0.0.1"), uint16_t{8080}));
  EXPECT_EQ(ParseListen("localhost:1").value().first, "127.0.0.1");
  // The brackets must be gone, as the host is later parsed as a plain IP address.
  EXPECT_EQ(ParseListen("[::1]:22").value().first, "::1");
  EXPECT_EQ(ParseListen("9000").value().second, 9000);
  // An empty port, then one above 65535. The host "x" is not what fails: ParseListen does not
  // check hosts.
  EXPECT_FALSE(ParseListen("127.0.0.1:").ok());
  EXPECT_FALSE(ParseListen("x:70000").ok());
}

}  // namespace
}  // namespace kolm::tunnel
