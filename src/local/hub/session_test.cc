#include "local/hub/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "local/hub/hub_http.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using kolm::testing::ClosedPort;
using kolm::testing::TestHub;

TEST(HttpURL, BareHost) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"https://app.example.com", "app.example.com"},
      {"https://app.example.com:8443/x/y", "app.example.com"},
      {"http://127.0.0.1:9/", "127.0.0.1"},
      {"app.example.com:8080/path", "app.example.com"},
      {"app.example.com", "app.example.com"},
      {"ftp://files.example.com/a", "files.example.com"},
      {"https://user@h.example.com/", "user@h.example.com"},
  };
  for (const Case& c : cases) {
    auto h = HttpURL(c.address);
    ASSERT_TRUE(h.ok()) << c.address;
    EXPECT_EQ(h.value(), c.host) << c.address;
  }
  for (const char* bad : {"", "https://", "https:///path", ":8080", "/path"}) {
    auto h = HttpURL(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().message(), "Die Instanz hat keine Adresse.");
  }
}

TEST(SameOrigin, TrailingSlashAndCase) {
  EXPECT_TRUE(SameOrigin("https://App.Example.com/", "https://app.example.com"));
  EXPECT_TRUE(SameOrigin("https://a.example.com///", "https://A.EXAMPLE.COM"));
  EXPECT_FALSE(SameOrigin("https://straße.de", "https://STRASSE.de"));  // no full folding
  EXPECT_TRUE(SameOrigin("https://ÄRGER.de", "https://ärger.de"));
  EXPECT_FALSE(SameOrigin("app.example.com", "https://app.example.com"));
  EXPECT_FALSE(SameOrigin("https://a.example.com", "https://a.example.com:443"));
  EXPECT_TRUE(SameOrigin("", "/"));
}

TEST(SessionCookie, SourceAndHost) {
  std::string asked;
  StateOwner::CookieHook hook = [&](const std::string& host) {
    asked = host;
    return std::string(" sid=1 \n");
  };
  auto c = SessionCookie("hub.example.com:8080/x", hook);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value(), "sid=1");
  EXPECT_EQ(asked, "hub.example.com");

  EXPECT_EQ(SessionCookie("https://h", nullptr).error().message(), kSignInFirst);
  EXPECT_EQ(SessionCookie("https://h", [](const std::string&) { return std::string(" \t"); })
                .error()
                .message(),
            kSignInFirst);
  EXPECT_EQ(SessionCookie("", hook).error().message(), "Die Instanz hat keine Adresse.");
}

TEST(QueryPath, EscapesAsQueryComponent) {
  EXPECT_EQ(QueryPath("/api/trpc/me.get", Json{{"json", nullptr}}),
            "/api/trpc/me.get?input=%7B%22json%22%3Anull%7D");
  EXPECT_EQ(QueryPath("/p", Json{{"spaceId", "a b~-_.ä/"}}),
            "/p?input=%7B%22spaceId%22%3A%22a+b~-_.%C3%A4%2F%22%7D");
}

class SessionDoTest : public ::testing::Test {
 protected:
  TestHub hub_;
};

TEST_F(SessionDoTest, ExactRequests) {
  hub_.Answer("GET", "/api/trpc/me.get", 200, "{}");
  hub_.Answer("POST", "/api/trpc/x", 500, R"({"error":{"message":"kaputt"}})");
  auto get = SessionDo(hub_.url() + "//", "sid=1; b=2", "GET", "/api/trpc/me.get?input=%7B%7D",
                       std::nullopt);
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{}");
  auto post = SessionDo(hub_.url(), "", "POST", "/api/trpc/x", std::string(R"({"a":1})"));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 500);
  EXPECT_EQ(post->body, R"({"error":{"message":"kaputt"}})");
  auto empty = SessionDo(hub_.url(), "c=1", "POST", "/api/trpc/x", std::string());
  ASSERT_TRUE(empty.ok());
  auto none = SessionDo(hub_.url(), "c=1", "POST", "/api/trpc/x", std::nullopt);
  ASSERT_TRUE(none.ok());

  auto reqs = hub_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/trpc/me.get?input=%7B%7D");
  EXPECT_EQ(reqs[0].input, "{}");
  EXPECT_EQ(reqs[0].Header("Cookie"), "sid=1; b=2");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[3].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[3].Header("Content-Length"), "0");
  for (const auto& r : reqs) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(ToLowerAscii(k));
    for (const auto& n : names)
      EXPECT_TRUE(n == "host" || n == "cookie" || n == "content-type" || n == "content-length" ||
                  n == "remote_addr" || n == "remote_port" || n == "local_addr" ||
                  n == "local_port")
          << n;
  }
}

TEST_F(SessionDoTest, AddressWithoutSchemeGoesUnchanged) {
  hub_.Answer("GET", "/base/api/x", 200, "ok");
  auto r = SessionDo("127.0.0.1:" + std::to_string(hub_.port()) + "/base/", "c=1", "GET", "/api/x",
                     std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "ok");
}

TEST_F(SessionDoTest, Faults) {
  SetHubTimeoutsForTest(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  hub_.On("GET", "/hang", hub_.Hang());
  hub_.On("GET", "/cut", TestHub::CutBody(R"({"result":)", 1000));
  hub_.On("GET", "/big", TestHub::Oversized(3 << 20));
  hub_.On("GET", "/slowbody",
          TestHub::Streamed({"{\"a\":", "1}"}, std::chrono::milliseconds(2000)));

  auto refused = SessionDo("http://127.0.0.1:" + std::to_string(ClosedPort()), "secret-cookie",
                           "GET", "/x", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kHubUnreachable);

  auto hang = SessionDo(hub_.url(), "secret-cookie", "GET", "/hang", std::nullopt);
  ASSERT_FALSE(hang.ok());
  EXPECT_EQ(hang.error().message(), kHubUnreachable);

  auto cut = SessionDo(hub_.url(), "c", "GET", "/cut", std::nullopt);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, R"({"result":)");

  auto big = SessionDo(hub_.url(), "c", "GET", "/big", std::nullopt);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->body.size(), kMaxHubAnswer);

  // Headers came in time, the body did not: what arrived is the answer.
  auto slow = SessionDo(hub_.url(), "c", "GET", "/slowbody", std::nullopt);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->body, "{\"a\":");

  // The cookie holds the searched text: a message that quoted it would be caught.
  auto bad = SessionDo("http://exa mple.com", "sid=secret-cookie", "GET", "/x", std::nullopt);
  ASSERT_FALSE(bad.ok());
  // libcurl's own text, which names this fault differently from one release to the next.
  const std::string said = bad.error().message();
  EXPECT_TRUE(said == "Bad hostname" || said == "Malformed input to a URL function") << said;
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos);
  SetHubTimeoutsForTest(std::chrono::seconds(180), std::chrono::seconds(120));
}

TEST(SessionDoTls, UntrustedCertificateIsUnreachable) {
  TestHub hub(TestHub::Options{.tls = true});
  hub.Answer("GET", "/x", 200, "ok");
  auto r = SessionDo(hub.url(), "sid=secret", "GET", "/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kHubUnreachable);
  EXPECT_EQ(hub.Count("/x"), 0u);
}

TEST(SessionStream, DeliversPiecesAndStops) {
  TestHub hub;
  hub.On("POST", "/chat", TestHub::Streamed({"a\n", "b\n", "c\n"}, std::chrono::milliseconds(20)));
  std::string got;
  auto status = SessionStream(hub.url(), "c=1", "POST", "/chat", std::string("{}"),
                              [&](std::string_view chunk) {
                                got.append(chunk);
                                return true;
                              });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), 200);
  EXPECT_EQ(got, "a\nb\nc\n");
  EXPECT_EQ(hub.Requests()[0].Header("Content-Type"), "application/json");

  got.clear();
  auto stopped = SessionStream(hub.url(), "c=1", "POST", "/chat", std::string("{}"),
                               [&](std::string_view chunk) {
                                 got.append(chunk);
                                 return false;
                               });
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(got, "a\n");
}

TEST(SessionDoConcurrency, ManyThreadsOwnHandles) {
  TestHub hub;
  hub.Answer("GET", "/x", 200, "ok");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = SessionDo(hub.url(), "c", "GET", "/x", std::nullopt);
        if (r.ok() && r->body == "ok") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace kolm::local
