/*
 * Drives a real Server over its loopback port with an HTTP client and with raw sockets, and in
 * some tests through Dispatch without a socket. The fixture starts a fresh server per test but
 * does not let it serve, so that hooks, parts and refreshes can go in before Serve. The tests
 * cover the token and Host rules, framing and size limits, the settings routes with what they
 * save, and the cached snapshot: what makes it stale, who may hold the state lock meanwhile, and
 * that no answer predates a finished change. Hooks run on server threads, so what they record is
 * atomic or locked.
 */
#include "local/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

// Parts of the state owner as a subsystem would keep them.
struct TestNote {
  // One test shows this as "note", the race test uses it as a decimal counter. It lives in the
  // state owner, so it is read and written under that lock.
  std::string text;
};
struct TestQueue {
  // The refresh test replaces the whole list, and only when the id differs from the one stored.
  std::vector<std::string> ids;
};

// The token test walks this list, so a path without an entry here is not put through it.
const char* const kRoutes[] = {"/api/state",       "/api/instances", "/api/shortcut",
                               "/api/pick",        "/api/launch",    "/api/notify",
                               "/api/notify/test", "/api/webmenus",  "/api/close"};

// What hooks saw on the server's threads; the test thread reads it afterwards. A socket round
// trip orders the two, but the race detector cannot see that, so the record is locked.
template <class T>
class Recorder {
 public:
  void Add(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(v));
  }
  // Hands out a copy made under the lock, so the caller can compare it while a hook may still be
  // adding.
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// Sends raw bytes on a fresh connection, ends the sending side and returns everything the
// server wrote until it closed. A server that waits for more than was sent answers nothing.
std::string Exchange(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // This text matches no expected status line, so the comparison in the calling test fails and
    // prints what went wrong.
    return "(no connection)";
  }
  size_t off = 0;
  while (off < raw.size()) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return; without it SIGPIPE would end the whole test
    // program.
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused before the end: the answer is still there to read
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // With the sending side ended, the server sees that no more is coming while its answer can still
  // travel back. The loop below stops at the server's close (0) or at an error (-1), and what
  // arrived before either is kept.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string StatusLine(const std::string& answer) {
  // Without a line end, find gives npos and substr returns the whole text, so "(no connection)"
  // comes through unchanged.
  return answer.substr(0, answer.find("\r\n"));
}

std::string AnswerBody(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  // The 4 skips the two line ends that close the header. The rest is returned as it came over the
  // wire, without undoing any transfer coding.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// SetUp leaves the server bound but not serving, and each test calls Serve when its hooks and
// parts are in place. Until then client is null, so Post and CurrentState need Serve first.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
    // After a fatal failure in SetUp the framework skips the test body, which would otherwise work
    // on a null server.
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    // A fixed address with a version, so every test goes through the snapshot cache.
    server->SetHooks({.endpoint = [] { return std::string(""); },
                      .endpoint_version = [] { return uint64_t{0}; }});
  }
  void Serve() {
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Megabyte bodies under TSan on a busy machine take longer than the client's default 5 s.
    client->set_read_timeout(60);
    // Writing needs the longer limit as well, since some tests post bodies larger than kMaxBody.
    client->set_write_timeout(60);
  }
  httplib::Headers Auth() { return {{"X-Kolm-Token", server->token()}}; }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client->Post(path.c_str(), Auth(), body, "application/json");
  }
  // The request must have succeeded: a failed one has no response behind r. A body that is not
  // JSON makes parse throw.
  Json Body(const httplib::Result& r) { return Json::parse(r->body); }
  std::string Host() { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }
  std::string TokenLine() { return "X-Kolm-Token: " + server->token() + "\r\n"; }
  // Tests of refused requests take this before and after and compare the two, so a change to any
  // member of the snapshot shows.
  Json CurrentState() { return Body(client->Get("/api/state", Auth())); }

  // Members are destroyed in reverse order: the client goes first, then the server, which stops
  // its threads, and the home folder last, so the server does not outlive the folder it writes to.
  testing::TempHome home;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServerTest, EveryRouteNeedsTheTokenHeader) {
  Serve();
  // The token is lower-case hex, so this alters its letters and leaves its digits alone; the
  // result must count as a different token.
  std::string upper = server->token();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Near misses. The prefix is 31 of the token's 32 digits, so a comparison that ended with the
  // shorter text would accept it. The query and cookie attempts carry the right token in the wrong
  // place.
  struct Attempt {
    const char* name;
    httplib::Headers headers;
    std::string query;
  } attempts[] = {
      {"no header", {}, ""},
      {"token in the query only", {}, "?token=" + server->token()},
      {"other letter case", {{"X-Kolm-Token", upper}}, ""},
      {"prefix", {{"X-Kolm-Token", server->token().substr(0, 31)}}, ""},
      {"empty", {{"X-Kolm-Token", ""}}, ""},
      {"as a cookie", {{"Cookie", "X-Kolm-Token=" + server->token()}}, ""},
  };
  // Nine routes, six attempts and two methods make 108 requests, and all must get the same
  // refusal, so the answer gives no hint of what a route would have said.
  for (const char* route : kRoutes) {
    for (const auto& a : attempts) {
      for (const char* method : {"GET", "POST"}) {
        std::string path = route + a.query;
        auto r = std::string(method) == "GET"
                     ? client->Get(path.c_str(), a.headers)
                     : client->Post(path.c_str(), a.headers, "{}", "application/json");
        ASSERT_TRUE(r) << route;
        // This holds for a method the route itself would refuse too, since Dispatch checks the
        // token before it calls the handler.
        EXPECT_EQ(r->status, 401) << route << " " << a.name << " " << method;
        EXPECT_EQ(r->body, "{\"error\":\"nicht berechtigt\"}\n");
      }
    }
    // With the right token a route may still turn down a bare GET for reasons of its own, so the
    // check rules out nothing but 401.
    auto ok = client->Get(route, {{"x-KOLM-token", server->token()}});
    EXPECT_NE(ok->status, 401) << route << ": the header name's case does not matter";
  }
}

TEST_F(ServerTest, PathsMatchExactlyAndPagesNeedNoToken) {
  Serve();
  // A path that differs from a route by a slash or by letter case misses the route table and is
  // looked up as a page. That is why it gets a plain text 404 and not the 401 of a known route
  // without a token.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/settings.html", 200, "text/html; charset=utf-8"},
      {"/api/state/", 404, "text/plain; charset=utf-8"},
      {"/API/STATE", 404, "text/plain; charset=utf-8"},
      {"/api/databases/unknown", 404, "text/plain; charset=utf-8"},
      {"/../desktop.json", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = client->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
  }
}

TEST_F(ServerTest, InstancesChecksTheMethod) {
  Serve();
  // The fixture installs no instances hook, so a permitted method gets as far as 503. The methods
  // below must be stopped with 405 before that point.
  EXPECT_EQ(client->Get("/api/instances", Auth())->status, 503);
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/instances";
    req.headers = Auth();
    if (std::string(method) != "OPTIONS") req.body = "{}";
    auto r = client->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    // The refusal of a method has no JSON error body, unlike the other refusals of this route.
    EXPECT_EQ(r->body, "") << method;
  }
}

TEST_F(ServerTest, BadBodiesGetTheRouteMessage) {
  // SetHooks replaces the whole set. With this hook present the instances route gets past its 503
  // and down to the check of the body, which is what the test is after.
  server->SetHooks({.instances = [](const std::string&, const std::string&, bool) {
    return Result<OrderedJson>(OrderedJson::object());
  }});
  Serve();
  // Complete and valid JSON with well-formed enabled, key and cmd. The padding alone is kMaxBody
  // long, so the text around it takes the body over the limit and its length is the reason to
  // refuse it.
  std::string huge =
      R"({"enabled":true,"key":"k","cmd":true,"pad":")" + std::string(kMaxBody, 'x') + "\"}";
  // A valid object cut at the limit would parse; the whole body is not one.
  std::string cut_valid = R"({"enabled":false,"key":"j","cmd":true})" + std::string(kMaxBody, ' ') +
                          "garbage";
  // JSON that parses but is no object must fail just like broken text. The object with wrong
  // member types shows that a member's type is checked and not just its presence.
  const std::string bodies[] = {"",
                                "{",
                                "[]",
                                "\"text\"",
                                "null",
                                "0",
                                "true",
                                R"({"enabled":"yes","key":1,"action":2,"cmd":"x"})",
                                "\xff\xfe",
                                huge,
                                cut_valid};
  Json before = CurrentState();
  // Each route keeps its own wording whatever is wrong with the body, so one message per route
  // covers all the bodies.
  struct Route {
    const char* path;
    const char* message;
  } routes[] = {
      {"/api/shortcut", "der Kurzbefehl ist unvollständig"},
      {"/api/launch", "die Angabe fehlt"},
      {"/api/notify", "Die Angaben sind unvollständig."},
      {"/api/webmenus", "Die Angaben sind unvollständig."},
      {"/api/instances", "Ungültige Angaben"},
  };
  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      auto r = Post(route.path, body);
      ASSERT_TRUE(r) << route.path;
      // The size is printed instead of the body, since two of the bodies are longer than kMaxBody
      // and would flood the log.
      EXPECT_EQ(r->status, 400) << route.path << " body of " << body.size() << " bytes";
      EXPECT_EQ(Body(r), (Json{{"error", route.message}})) << route.path;
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
  }
  EXPECT_EQ(CurrentState(), before) << "a refused body changes nothing";
  // Routes whose body is optional treat a bad one as empty.
  EXPECT_EQ(Post("/api/close", huge)->status, 200);
  EXPECT_EQ(Post("/api/state", "{")->status, 200);
}

TEST_F(ServerTest, OverlongBodyInAnyFramingIsRefusedAndChangesNothing) {
  Serve();
  Json before = CurrentState();
  // The object at the front is valid and would switch notifications off. A reader that cut the
  // body at kMaxBody would be left with that object and blanks, which parses; the garbage that
  // spoils it lies beyond the limit.
  std::string body = R"({"enabled":false})" + std::string(kMaxBody, ' ') + "garbage";
  std::string head = "POST /api/notify HTTP/1.1\r\n" + Host() + TokenLine();
  std::string chunked;
  // Pieces of 65536 bytes, each led by its size in hex, so a full one starts with "10000". The
  // last piece may be shorter, and its size line follows from part.size().
  for (size_t off = 0; off < body.size(); off += 65536) {
    std::string part = body.substr(off, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  // The chunk of size zero and the blank line end the body properly, so the length of the content
  // is the one thing left to refuse.
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"length", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(server->port(), c.raw);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << c.name;
    // This is the message of the notify route itself: the listener passes an overlong body on as a
    // bad one instead of answering in its own words.
    EXPECT_EQ(AnswerBody(answer), "{\"error\":\"Die Angaben sind unvollständig.\"}\n") << c.name;
  }
  EXPECT_EQ(CurrentState(), before);
}

TEST_F(ServerTest, FramingThatCannotBeTrustedIsRefusedAtOnce) {
  Serve();
  Json before = CurrentState();
  std::string post = "POST /api/notify HTTP/1.1\r\n" + Host() + TokenLine();
  // Exactly 17 bytes, which the lengths of 17 below and the hex chunk size 11 depend on. If one of
  // the requests were applied, notify would turn false and the comparison at the end would show
  // it.
  std::string off = R"({"enabled":false})";
  // Several of these leave open where the body ends. Guessing would risk taking body bytes for the
  // next request on the same connection, so the whole request is refused.
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"negative length", post + "Content-Length: -1\r\n\r\n" + off},
      {"overlong length", post + "Content-Length: 999999999999999999999999\r\n\r\n" + off},
      {"length that is no number", post + "Content-Length: 17x\r\n\r\n" + off},
      {"two lengths", post + "Content-Length: 17\r\nContent-Length: 5\r\n\r\n" + off},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + off},
      {"chunked after another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"chunked beside a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n\r\n11\r\n" + off + "\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host",
       "POST /api/notify HTTP/1.1\r\n" + TokenLine() + "Content-Length: 17\r\n\r\n" + off},
      {"two Host lines", "GET /api/state HTTP/1.1\r\n" + Host() + Host() + TokenLine() + "\r\n"},
      {"a target that is no path", "GET http://127.0.0.1/api/state HTTP/1.1\r\n" + Host() + "\r\n"},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(server->port(), c.raw);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << c.name;
    // The wording differs from the notify route's own message for a bad body: these requests are
    // turned away before a handler gets to judge them.
    EXPECT_EQ(AnswerBody(answer), "{\"error\":\"ungültige Anfrage\"}\n") << c.name;
  }
  EXPECT_EQ(CurrentState(), before);
  // The same body, framed soundly, is applied.
  std::string sound = Exchange(server->port(), post + "Content-Length: 17\r\nConnection: close\r\n\r\n" + off);
  // The counter-check: path, token and body are the same as above, so the refusals were due to the
  // framing.
  EXPECT_EQ(StatusLine(sound), "HTTP/1.1 200 OK");
  EXPECT_EQ(CurrentState()["notify"], false);
}

TEST_F(ServerTest, HeaderLimitsHoldBeforeTheToken) {
  Serve();
  std::string get = "GET /api/state HTTP/1.1\r\n" + Host();
  // 150 short lines come to about 2 KB, far below the 16 KB for the header, so it is the limit of
  // 100 lines that stops them. The 50 lines of fits come to about 5.6 KB and stay inside both
  // limits.
  std::string many, fits;
  for (int i = 0; i < 150; ++i) many += "X-Line-" + std::to_string(i) + ": x\r\n";
  for (int i = 0; i < 50; ++i) fits += "X-Line-" + std::to_string(i) + ": " + std::string(100, 'c') + "\r\n";
  // The first three carry no token and still get 431 instead of 401, so the limits apply before
  // the token is looked at. 64 KB is four times the header limit, and the third case shows that
  // the start line counts towards it.
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
  } cases[] = {
      {"one long line", get + "Cookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many lines", get + many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a long target", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"what a browser sends", get + TokenLine() + fits + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(Exchange(server->port(), c.raw)), c.status) << c.name;
}

TEST_F(ServerTest, OnlyThisMachinesNamesAreServed) {
  Serve();
  std::string port = std::to_string(server->port());
  // A port that is certainly not the server's. 65535 has no successor, so 1 is taken in that case.
  std::string other = std::to_string(server->port() == 65535 ? 1 : server->port() + 1);
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:" + port, true},        {"localhost:" + port, true},
      {"LocalHost:" + port, true},        {"evil.example", false},
      {"evil.example:" + port, false},    {"127.0.0.1", false},
      {"localhost", false},               {"127.0.0.1:" + other, false},
      {"localhost.evil.example:" + port, false}, {"127.0.0.2:" + port, false},
      {"[::1]:" + port, false},           {"", false},
  };
  for (const auto& c : cases) {
    // The page needs no token and the API call carries the right one, so the Host line alone
    // decides the outcome.
    for (const char* path : {"/", "/api/state"}) {
      std::string answer = Exchange(server->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: " +
                                                        c.host + "\r\n" + TokenLine() +
                                                        "Connection: close\r\n\r\n");
      if (c.served) {
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << c.host << path;
      } else {
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 421 Misdirected Request") << c.host << path;
        EXPECT_EQ(AnswerBody(answer),
                  "{\"error\":\"die Anfrage ist nicht an diesen Dienst gerichtet\"}\n")
            << c.host << path;
      }
    }
  }
}

TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  Serve();
  // One example for each way an answer comes about: page, asset, unknown path, API handler and
  // missing token.
  struct Case {
    const char* path;
    bool token;
    int status;
  } cases[] = {{"/", false, 200},          {"/settings.html", false, 200},
               {"/composer.html", false, 200}, {"/assets/settings.js", false, 200},
               {"/missing", false, 404},   {"/api/state", true, 200},
               {"/api/state", false, 401}};
  for (const auto& c : cases) {
    auto r = client->Get(c.path, c.token ? Auth() : httplib::Headers{});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << c.path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy) << c.path;
  }
  // The Host refusal is checked separately, because it is given whatever the path and must carry
  // the headers too.
  std::string refused = Exchange(server->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_NE(refused.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << refused;
}

// The listener and every accepted connection end at an exec.
TEST_F(ServerTest, SocketsAreClosedOnExec) {
  Serve();
  httplib::Client keep("127.0.0.1", server->port());
  // Keeps the accepted connection open after the answer, so that the scan below can still find it.
  keep.set_keep_alive(true);
  ASSERT_EQ(keep.Get("/api/state", Auth())->status, 200);
  // Client and server share this process, so /proc/self/fd lists both ends. The listener and the
  // connections it accepted have the server's port as their local port; the client's ends have
  // another one. getsockname fails on descriptors that are not sockets, which leaves those out.
  auto server_sockets = [&] {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          addr.sin_family == AF_INET && ntohs(addr.sin_port) == server->port())
        fds.push_back(fd);
    }
    return fds;
  };
  std::vector<int> fds;
  // Scans again until at least two sockets show up. The assignment inside the condition leaves the
  // last scan in fds for the check below.
  ASSERT_TRUE(testing::WaitUntil([&] { return (fds = server_sockets()).size() >= 2; }))
      << "the listener and the accepted connection";
  // Without the flag a program started from this process would inherit the sockets and could keep
  // the port and the connections open after the server has closed them.
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

TEST_F(ServerTest, ConnectionsWithoutAWholeHeaderEndByThemselves) {
  Serve();
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Neither connection sends the blank line that ends a header: idle sends nothing, slow stops
  // after its Host line. Both run into the header time-out, 4 seconds by default.
  int idle = connect();
  int slow = connect();
  std::string part = "GET /api/state HTTP/1.1\r\n" + Host();
  ASSERT_GT(::send(slow, part.data(), part.size(), MSG_NOSIGNAL), 0);
  // Still answered meanwhile.
  EXPECT_EQ(client->Get("/api/state", Auth())->status, 200);
  for (int fd : {idle, slow}) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      // poll with a zero time-out just looks, and WaitUntil does the repeating. A recv result of 0
      // or less means closed or reset; a byte of an answer would be consumed and the wait would go
      // on.
      pollfd p{fd, POLLIN, 0};
      char c;
      return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    })) << "the server closes a connection that never finishes its header";
    ::close(fd);
  }
}

TEST_F(ServerTest, BodyUpToTheLimitIsRead) {
  Serve();
  std::string body = R"({"enabled":false,"pad":")";
  // The 2 leaves room for the closing quote and brace, so the body is exactly kMaxBody long.
  // Together with the overlong bodies above this pins the limit as inclusive.
  body += std::string(kMaxBody - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxBody);
  auto r = Post("/api/notify", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r)["notify"], false);
}

// The members the server itself shows; the subsystems' parts are checked with all of them put
// together (local_services_test.cc).
TEST_F(ServerTest, SnapshotOfAFreshInstall) {
  Serve();
  auto r = client->Get("/api/state", Auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  // The first newline is also the last byte, so there are no line breaks inside the JSON.
  EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "compact";
  // Compared as text and not as parsed JSON, so the order of the members is fixed as well as their
  // values. In the label cmd reads as Strg and shift as Umschalt.
  EXPECT_EQ(r->body,
            R"({"endpoint":"","launchAtLogin":true,"notify":true,"webMenus":true,"shell":{},)"
            R"("launchNote":"","shortcut":{"key":"j","cmd":true,"shift":true,"alt":false,)"
            R"("ctrl":false,"label":"Umschalt+Strg+J"}})"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() + "/connections.json"))
      << "reading the state writes nothing";
}

TEST_F(ServerTest, SettingsChanges) {
  Recorder<std::string> closed;
  std::atomic<int> cleared{0};
  Recorder<bool> launches;
  std::atomic<bool> fail_launch{false};
  // endpoint and shell_status come without version hooks here, so the snapshot is built anew for
  // every state answer of this test.
  server->SetHooks({
      .close_panel = [&](const std::string& k) { closed.Add(k); },
      .endpoint = [] { return std::string("https://h.example"); },
      .set_launch =
          [&](bool on) {
            launches.Add(on);
            return fail_launch ? Status(Error("autostart kaputt")) : Status::Ok();
          },
      .shell_status =
          [] {
            return Json{{"notifications", "granted"}};
          },
      .clear_web_menus = [&] { ++cleared; },
  });
  Serve();

  server->ApplyLaunch();
  // On a first start ApplyLaunch turns start-at-login on and calls the hook once, although nobody
  // has made a choice yet.
  EXPECT_EQ(launches.items(), (std::vector<bool>{true}));
  EXPECT_TRUE(Body(client->Get("/api/state", Auth()))["shell"].contains("notifications"));

  // Members left out, here cmd and alt, count as not pressed. ctrl reads as Strg in the label,
  // just as cmd does in the default shortcut.
  Json s = Body(Post("/api/shortcut", R"({"key":"k","shift":true,"ctrl":true})"));
  EXPECT_EQ(s["shortcut"]["label"], "Umschalt+Strg+K");
  // Shift alone does not count as a modifier, so the same key without ctrl is refused.
  auto refused = Post("/api/shortcut", R"({"key":"k","shift":true})");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Body(refused)["error"], "der Kurzbefehl braucht eine Zusatztaste");

  EXPECT_EQ(Body(Post("/api/notify", R"({"enabled":false})"))["notify"], false);
  EXPECT_FALSE(server->NotificationsEnabled());

  EXPECT_EQ(Body(Post("/api/webmenus", R"({"enabled":true})"))["webMenus"], true);
  // Switching the menus on must not clear anything; the hook belongs to the switch to off, which
  // is checked two lines on.
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(Body(Post("/api/webmenus", R"({"enabled":false})"))["webMenus"], false);
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(server->WebMenusEnabled());

  // The hook now fails. The request is answered with 400, but the choice is kept and the error
  // stays in launchNote until a later change succeeds and empties it.
  fail_launch = true;
  auto launch = Post("/api/launch", R"({"enabled":false})");
  EXPECT_EQ(launch->status, 400);
  EXPECT_EQ(Body(launch)["error"], "autostart kaputt");
  Json after = Body(client->Get("/api/state", Auth()));
  EXPECT_EQ(after["launchAtLogin"], false) << "the choice stays as requested";
  EXPECT_EQ(after["launchNote"], "autostart kaputt");
  fail_launch = false;
  EXPECT_EQ(Body(Post("/api/launch", R"({"enabled":true})"))["launchNote"], "");

  EXPECT_EQ(Body(Post("/api/close", "")), (Json{{"ok", true}}));
  EXPECT_EQ(Body(Post("/api/close", R"({"key":"composer"})")), (Json{{"ok", true}}));
  // The request with an empty body closed "settings", the key used when none is given; the second
  // request passed its own key through.
  EXPECT_EQ(closed.items(), (std::vector<std::string>{"settings", "composer"}));

  // No test_notify hook is installed, hence 503. A hook that is there but fails gives 502, see
  // PickAndTestNotificationHooks.
  auto test = Post("/api/notify/test", "");
  EXPECT_EQ(test->status, 503);
  EXPECT_EQ(Body(test)["error"], "Das Hauptfenster ist noch nicht bereit.");

  // A fresh owner reads what was saved.
  StateOwner reread(nullptr, std::make_shared<MemoryCredentialStore>());
  // reread loads the file from the same temporary home, so these values come from disk and not
  // from the running server's memory. k is from the accepted shortcut, not from the refused one
  // after it.
  EXPECT_EQ(reread.file.shortcut.key, "k");
  EXPECT_TRUE(reread.file.notify_chosen);
  EXPECT_FALSE(reread.file.notify);
  // The file holds this setting the other way round: webMenus false is stored as web_menus_off
  // true.
  EXPECT_TRUE(reread.file.web_menus_off);
  EXPECT_TRUE(reread.file.launch_at_login && reread.file.launch_chosen);
}

TEST_F(ServerTest, HookErrorsAndAbsentHooks) {
  Serve();
  // The fixture sets neither pick nor instances. Calling an empty std::function would throw, so
  // the routes have to test for the hook and answer with an error of their own.
  auto pick = Post("/api/pick", "");
  EXPECT_EQ(pick->status, 400);
  EXPECT_EQ(Body(pick)["error"], "die Dateiauswahl ist nicht verfügbar");
  EXPECT_EQ(Body(client->Get("/api/instances", Auth()))["error"], "Instanzen sind nicht verfügbar");
}

TEST_F(ServerTest, PickAndTestNotificationHooks) {
  Recorder<bool> asked;
  server->SetHooks({
      .pick = [&](bool dirs) -> Result<std::string> {
        asked.Add(dirs);
        // Fails for folders and succeeds for files, so one hook serves both outcomes, and the
        // recorder shows which of the two was asked for.
        if (dirs) return Error("abgebrochen vom System");
        return std::string("/home/u/a.db");
      },
      .test_notify = [] { return Status(Error("kein Dienst")); },
  });
  Serve();
  // An empty body means a file is wanted: the hook is called with false, as the recorded list
  // confirms below.
  EXPECT_EQ(Body(Post("/api/pick", "")), (Json{{"path", "/home/u/a.db"}}));
  auto dirs = Post("/api/pick", R"({"directories":true})");
  EXPECT_EQ(dirs->status, 400);
  EXPECT_EQ(Body(dirs)["error"], "abgebrochen vom System");
  EXPECT_EQ(asked.items(), (std::vector<bool>{false, true}));
  auto test = Post("/api/notify/test", "{}");
  EXPECT_EQ(test->status, 502);
  EXPECT_EQ(Body(test)["error"], "kein Dienst");
}

TEST_F(ServerTest, UnwritableStateFile) {
  // A file where the folder belongs makes every write fail.
  std::filesystem::create_directories(home.root() + "/config");
  // The path of the settings folder is now a plain file, so nothing can be created beneath it.
  // Unlike removed permissions, this also works when the tests run as root.
  std::ofstream(home.config_dir()) << "not a folder";
  Serve();
  // The login item route reports a failed save with 400, the other two with 500 and one shared
  // message, so the text is compared for those two alone.
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/api/notify", 500}, {"/api/webmenus", 500}, {"/api/launch", 400}};
  for (const auto& c : cases) {
    auto r = Post(c.path, R"({"enabled":false})");
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 500) {
      EXPECT_EQ(Body(r)["error"], "Die Einstellung konnte nicht gespeichert werden.");
    }
  }
  // The change stays in memory.
  Json s = Body(client->Get("/api/state", Auth()));
  EXPECT_EQ(s["notify"], false);
  EXPECT_EQ(s["webMenus"], false);
  EXPECT_EQ(s["launchAtLogin"], false);
}

TEST_F(ServerTest, PageAddress) {
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // The section comes before the token; without one the query starts with the token straight away.
  EXPECT_EQ(server->URL("settings.html", "tunnel"),
            base + "/settings.html?section=tunnel&token=" + server->token());
  EXPECT_EQ(server->URL("composer.html", ""), base + "/composer.html?token=" + server->token());
  // Start asks for 16 random bytes, and two hex digits for each make 32.
  EXPECT_EQ(server->token().size(), 32u);
  EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ServerTest, ListensOnLoopbackOnly) {
  Serve();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The port is bound to 127.0.0.1: the wildcard address may bind it again.
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // On Linux SO_REUSEADDR does not let a second socket bind a port on which another is listening,
  // and the wildcard address overlaps 127.0.0.1. The bind below must therefore fail even with the
  // option set.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  EXPECT_NE(rc, 0) << "a wildcard bind on the same port conflicts with 127.0.0.1";
  EXPECT_EQ(client->Get("/")->status, 200);
}

TEST_F(ServerTest, GarbageOnTheWireDoesNotHurt) {
  Serve();
  // The first text ends in a zero byte, so its length of 5 is given explicitly; a plain C string
  // would stop before it.
  for (const std::string& raw :
       {std::string("\x16\x03\x01\x02\x00", 5), std::string("GET\r\n\r\n"),
        std::string("POST /api/notify HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"),
        std::string("POST /api/notify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_GT(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), 0);
    ::shutdown(fd, SHUT_WR);
    // The answers themselves do not matter here. Reading to the end waits until the server is done
    // with this connection before the next input is sent.
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(client->Get("/api/state", Auth())->status, 200);
}

TEST_F(ServerTest, ConcurrentClientsMixingReadsAndChanges) {
  Serve();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own client and therefore its own connection, so the server really sees
      // the 16 side by side.
      httplib::Client c("127.0.0.1", server->port());
      for (int i = 0; i < 40; ++i) {
        // Shifts the order by thread: thread 0 begins with a read, thread 1 with notify, thread 2
        // with the shortcut. Reads and changes therefore overlap from the first round on.
        int kind = (t + i) % 3;
        httplib::Result r =
            kind == 0 ? c.Get("/api/state", Auth())
            : kind == 1
                ? c.Post("/api/notify", Auth(),
                         i % 2 ? R"({"enabled":true})" : R"({"enabled":false})", "application/json")
                : c.Post("/api/shortcut", Auth(), R"({"key":"j","cmd":true})", "application/json");
        // Parsing with exceptions off turns a torn or broken body into a counted failure. An
        // exception leaving the thread would end the test program.
        if (!r || r->status != 200 || Json::parse(r->body, nullptr, false).is_discarded())
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// Answers through the route, as the listener would, without a socket.
Json State(Server& server) {
  // Runs the handler on the calling thread and goes past the listener, so the prepared bytes for
  // the I/O thread are not involved here.
  ApiResponse r = server.Dispatch({"GET", "/api/state", ""}, server.token(), true);
  EXPECT_EQ(r.status, 200);
  return Json::parse(r.body);
}

TEST_F(ServerTest, EveryChangeShowsInTheNextAnswer) {
  // Inputs from outside the state owner, each with its own version.
  std::atomic<int> endpoint_version{0}, part_version{0}, unversioned_builds{0};
  std::string endpoint = "https://a.example";
  // The hook may run on a server thread while the test replaces the address, so both sides take
  // this lock.
  std::mutex endpoint_mu;
  Server::Hooks hooks;
  hooks.endpoint = [&] {
    std::lock_guard<std::mutex> lock(endpoint_mu);
    return endpoint;
  };
  hooks.endpoint_version = [&] { return static_cast<uint64_t>(endpoint_version.load()); };
  server->SetHooks(std::move(hooks));
  std::atomic<int> part_value{0};
  // This value lies outside the state owner's lock, so the part needs a version of its own. The
  // next part shows a field under the lock, for which the constant version is enough.
  server->AddSnapshotPart([&](const StateOwner&, const Server::OutsideState&,
                              OrderedJson& s) { s["versioned"] = part_value.load(); },
                          [&] { return static_cast<uint64_t>(part_version.load()); });
  server->AddSnapshotPart([](const StateOwner& d, const Server::OutsideState&,
                             OrderedJson& s) { s["note"] = d.Part<TestNote>().text; },
                          Server::OnlyOwnerState);
  StateOwner& d = server->state_owner();
  Serve();

  Json first = State(*server);
  EXPECT_EQ(first["endpoint"], "https://a.example");
  EXPECT_EQ(State(*server), first) << "nothing changed";

  // Through the settings routes.
  ASSERT_EQ(Post("/api/shortcut", R"({"key":"k","cmd":true})")->status, 200);
  EXPECT_EQ(State(*server)["shortcut"]["label"], "Strg+K");
  ASSERT_EQ(Post("/api/notify", R"({"enabled":false})")->status, 200);
  EXPECT_EQ(State(*server)["notify"], false);
  ASSERT_EQ(Post("/api/webmenus", R"({"enabled":false})")->status, 200);
  EXPECT_EQ(State(*server)["webMenus"], false);
  // Any field changed under the lock, with no further call.
  {
    std::lock_guard lock(d.mu);
    d.file.notify = true;
    d.Part<TestNote>().text = "streaming";
  }
  Json after = State(*server);
  EXPECT_EQ(after["notify"], true);
  EXPECT_EQ(after["note"], "streaming");
  // An outside input with its version bumped after the change.
  {
    std::lock_guard<std::mutex> lock(endpoint_mu);
    endpoint = "https://b.example";
  }
  // Raised after the new address is in place. The server reads the version before the value, so
  // raising it first could let the old address be cached under the new version.
  ++endpoint_version;
  after = State(*server);
  EXPECT_EQ(after["endpoint"], "https://b.example");
  part_value = 7;
  // Again the value first and the version second, for the same reason.
  ++part_version;
  EXPECT_EQ(State(*server)["versioned"], 7);
  // A change outside the lock announced by Touch.
  part_value = 8;
  d.mu.Touch();
  EXPECT_EQ(State(*server)["versioned"], 8);
  // Reads under a shared hold change nothing, so the answer stays the cached one.
  part_value = 9;
  { std::shared_lock lock(d.mu); }
  (void)server->NotificationsEnabled();
  // 9 is already stored, so a fresh build would show it. The 8 proves that the answer came from
  // the cache.
  EXPECT_EQ(State(*server)["versioned"], 8) << "no version moved, the cached answer stands";

  // A part without a version is built for every answer.
  server->AddSnapshotPart([&](const StateOwner&, const Server::OutsideState&, OrderedJson& s) {
    s["builds"] = ++unversioned_builds;
  });
  // Earlier builds may have counted already, so the test compares with the count at this point:
  // one more for the first answer, two more for the second.
  int before = unversioned_builds;
  EXPECT_EQ(State(*server)["builds"], before + 1);
  EXPECT_EQ(State(*server)["builds"], before + 2);
  // The builds now taking place also pick up the 9 that no version had announced.
  EXPECT_EQ(State(*server)["versioned"], 9);
}

TEST_F(ServerTest, ReadersDoNotWaitForAWriteInProgress) {
  Serve();
  StateOwner& d = server->state_owner();
  // Gives notify a known value, false, before the lock is taken, so that the change below can be
  // told from it.
  ASSERT_EQ(Post("/api/notify", R"({"enabled":false})")->status, 200);
  // A write holds the lock, as one does while the state file is synced to disk.
  std::unique_lock lock(d.mu);
  d.file.notify = true;
  // Asks from a second thread, because this one holds the lock that the answer must not wait for.
  auto reader = std::async(std::launch::async, [&] { return State(*server); });
  // The wait has a limit: a reader stuck on the lock would never finish while this thread holds
  // it, and the test would hang instead of failing.
  bool answered = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the ASSERT. A failed ASSERT leaves the function, and the destructor of reader
  // then waits for its thread, which could not go on with the lock still held.
  lock.unlock();
  ASSERT_TRUE(answered) << "the reader waited for the writer";
  EXPECT_EQ(reader.get()["notify"], false) << "the state before the write in progress";
  EXPECT_EQ(State(*server)["notify"], true) << "and the write once it is done";
}

TEST_F(ServerTest, TheNextAnswerIsBuiltAfterTheExclusiveHold) {
  // hold_builds tells the part below to stop in the middle of a build, building reports that it
  // has got there.
  std::atomic<bool> hold_builds{false}, building{false};
  std::promise<void> release;
  // Shared, so that more than one build can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  server->AddSnapshotPart(
      [&](const StateOwner&, const Server::OutsideState&, OrderedJson&) {
        if (!hold_builds) return;
        building = true;
        released.wait();
      },
      Server::OnlyOwnerState);
  Serve();
  StateOwner& d = server->state_owner();
  // Set after Serve, so builds up to this point run through without stopping.
  hold_builds = true;
  // No state request is sent here: the end of this exclusive hold is enough to start the build
  // that the wait below looks for.
  std::thread writer([&] {
    std::lock_guard lock(d.mu);
    d.file.notify = true;
  });
  ASSERT_TRUE(kolm::testing::WaitUntil([&] { return building.load(); }));
  {
    // Both attempts use try_to_lock, so a wrong result fails the test instead of blocking it. A
    // shared hold gets in beside the build and an exclusive one does not, as when the build itself
    // runs under a shared hold.
    std::shared_lock reader(d.mu, std::try_to_lock);
    EXPECT_TRUE(reader.owns_lock()) << "readers go on while the answer is built";
  }
  {
    std::unique_lock other_writer(d.mu, std::try_to_lock);
    EXPECT_FALSE(other_writer.owns_lock()) << "no writer comes in before the answer is ready";
  }
  // Cleared before the release, so later builds do not stop again.
  hold_builds = false;
  release.set_value();
  writer.join();
  EXPECT_EQ(State(*server)["notify"], true);
}

TEST_F(ServerTest, StateRefreshRunsBeforeEachAnswer) {
  // A live input read outside the lock and stored only when it changed, as the print queues are.
  std::atomic<int> queued{0}, runs{0};
  server->AddStateRefresh([&] {
    ++runs;
    std::string id = "q" + std::to_string(queued.load());
    StateOwner& d = server->state_owner();
    {
      std::shared_lock lock(d.mu);
      // The comparison needs a shared hold only. Taking the lock exclusively on every run would
      // count as a change each time and make the snapshot stale for nothing.
      if (!d.Part<TestQueue>().ids.empty() && d.Part<TestQueue>().ids[0] == id) return;
    }
    std::lock_guard lock(d.mu);
    d.Part<TestQueue>().ids = {id};
  });
  // The print module's part shows them; here a part of the same shape.
  server->AddSnapshotPart(
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& s) {
        s["printJobs"] = OrderedJson::array();
        for (const auto& id : d.Part<TestQueue>().ids) s["printJobs"].push_back({{"id", id}});
      },
      Server::OnlyOwnerState);
  Serve();
  for (int i = 0; i < 3; ++i) {
    queued = i;
    // The refresh runs before the snapshot is put together, so the new id shows in this very
    // answer and not in the next one.
    EXPECT_EQ(State(*server)["printJobs"][0]["id"], "q" + std::to_string(i));
  }
  // Three answers, three runs: neither Serve nor the building of a snapshot by itself sets off a
  // refresh.
  EXPECT_EQ(runs, 3);
  // Other answers carrying the snapshot do not read the queues.
  ASSERT_EQ(Post("/api/notify", R"({"enabled":true})")->status, 200);
  EXPECT_EQ(runs, 3);
}

// A current answer is sent by the I/O thread from the prepared bytes; a request that closes
// its connection goes to a worker. Both must be the same answer.
TEST_F(ServerTest, ThePreparedAnswerIsTheWorkersAnswer) {
  Serve();
  ASSERT_EQ(client->Get("/api/state", Auth())->status, 200);  // builds the cached answer
  std::string request = "GET /api/state HTTP/1.1\r\n" + Host() + TokenLine();
  // This request does not ask for a close. Exchange still returns, because it ends its sending
  // side and the server then closes.
  std::string kept = Exchange(server->port(), request + "\r\n");
  std::string closed = Exchange(server->port(), request + "Connection: close\r\n\r\n");
  // The Connection line is the one difference allowed. Once it is cut out, the two answers must
  // agree byte for byte, header lines and their order included.
  size_t at = closed.find("Connection: close\r\n");
  ASSERT_NE(at, std::string::npos) << closed;
  closed.erase(at, std::strlen("Connection: close\r\n"));
  EXPECT_EQ(kept, closed);
  EXPECT_EQ(StatusLine(kept), "HTTP/1.1 200 OK");
}

// Under the race detector: many readers and writers, and no answer older than a change that
// was complete before the request was sent; with a state refresh every answer is built on a
// worker, without one a current answer goes out from the I/O thread.
class ServerRaceTest : public ServerTest {
 protected:
  void ReadersNeverSeeAnOlderChange(bool refresh);
};

void ServerRaceTest::ReadersNeverSeeAnOlderChange(bool refresh) {
  std::atomic<int> refreshes{0};
  // With no condition attached, the refresh is wanted for every state answer, which rules out the
  // prepared one.
  if (refresh) server->AddStateRefresh([&] { ++refreshes; });
  server->AddSnapshotPart(
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& s) {
        // Puts the writers' counter into the snapshot, where the readers can tell from it how old
        // an answer is.
        s["sandbox"] = {{"workspace", d.Part<TestNote>().text}};
      },
      Server::OnlyOwnerState);
  Serve();
  StateOwner& d = server->state_owner();
  // committed is the highest count whose exclusive hold has ended. It is raised after the lock is
  // released, so it may lag behind the real count but does not run ahead of it.
  std::atomic<int> committed{0}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        int n;
        {
          std::lock_guard lock(d.mu);
          std::string& count = d.Part<TestNote>().text;
          // An empty text is the starting state and counts as 0. Reading and raising happen under
          // one exclusive hold, so no two writers get the same n.
          n = std::stoi(count.empty() ? "0" : count) + 1;
          count = std::to_string(n);
        }
        // Raises committed to n unless another writer got further. With committed at 5, n = 4
        // leaves it alone, while n = 7 tries the exchange; a failed try loads the current value
        // into seen and the test is repeated.
        int seen = committed.load();
        while (seen < n && !committed.compare_exchange_weak(seen, n)) {
        }
      }
    });
  for (int r = 0; r < 6; ++r)
    threads.emplace_back([&, r] {
      httplib::Client c("127.0.0.1", server->port());
      for (int i = 0; i < 60; ++i) {
        // Read before the request goes out, so changes up to this count were complete by then and
        // must show. Later ones may show or not, hence the comparison with less than.
        int floor = committed.load();
        // Readers 0 and 3 post a setting, the other four fetch the state. The answer to a post
        // carries the snapshot too and has to meet the same floor.
        httplib::Result res =
            r % 3 == 0
                ? c.Post("/api/notify", Auth(),
                         i % 2 ? R"({"enabled":true})" : R"({"enabled":false})", "application/json")
                : c.Get("/api/state", Auth());
        if (!res || res->status != 200) {
          ++failures;
          // Without a good answer there is no counter to compare.
          continue;
        }
        std::string w = Json::parse(res->body)["sandbox"]["workspace"];
        // An answer from before the first write has an empty text, which stands for 0.
        if ((w.empty() ? 0 : std::stoi(w)) < floor) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Three writers with 60 steps each make 180, so no step was lost.
  EXPECT_EQ(State(*server)["sandbox"]["workspace"], "180");
  if (refresh) {
    EXPECT_GT(refreshes, 0);
  }
}

TEST_F(ServerRaceTest, NoAnswerIsOlderThanACompletedChange) {
  // Here the answers are built on workers while the refresh runs alongside.
  ReadersNeverSeeAnOlderChange(true);
}

TEST_F(ServerRaceTest, NoAnswerFromTheIOThreadIsOlderThanACompletedChange) {
  // The harder case for the cache: current answers leave without taking the state lock, and a
  // finished change must still not be missed.
  ReadersNeverSeeAnOlderChange(false);
}

}  // namespace
}  // namespace kolm::local
