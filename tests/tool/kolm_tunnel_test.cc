// Tunnels through the test hub: many connections at once, connect to an exposed tunnel,
// reconnecting with the same id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/wait.h"
#include "tests/support/kolm_process.h"
#include "tests/support/local_http.h"
#include "tests/support/test_hub.h"
#include "tests/support/tunnel_hub.h"
#include "tool/tunnel/frame.h"

namespace kolm {
namespace {

using namespace std::chrono_literals;
using testing::KolmProcess;
using testing::TunnelHub;
using testing::WaitUntil;

const char* const kTunnelKey = "tunnel-key";

// The local service behind the tunnel: answers with the request's path or body size.
class LocalServer {
 public:
  int port() const { return http_.port(); }

 private:
  testing::LocalHttp http_{[](const std::string& method, const std::string& target, const std::string& body) {
    if (method == "POST") return std::to_string(body.size());
    return "antwort " + target.substr(target.rfind('/') + 1);
  }};
};

std::vector<std::string> HubEnv(const TunnelHub& hub) {
  return {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=" + std::string(kTunnelKey)};
}

// The shared test hub with its tunnel endpoint on the hub's own address.
struct SharedHub {
  testing::TestHub hub{[] {
    testing::TestHub::Options o;
    o.tunnels = true;
    o.tool_key = kTunnelKey;
    return o;
  }()};
  std::vector<std::string> Env() const { return {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=" + std::string(kTunnelKey)}; }
  TunnelHub& tunnels() { return hub.tunnels(); }
};

// One HTTP exchange over a plain socket: the request, then everything until the server closes.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string Body(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// 100 requests at once through the port; returns how many came back right.
int HundredAtOnce(int port) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i)
    threads.emplace_back([&, i] {
      std::string r = Exchange(port, "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      if (r.rfind("HTTP/1.1 200", 0) == 0 && Body(r) == "antwort " + std::to_string(i)) ++ok;
    });
  for (auto& t : threads) t.join();
  return ok;
}

TEST(KolmTunnel, ExposeCarriesManyConcurrentRequests) {
  LocalServer local;
  SharedHub shared;
  // The hub's own routes still answer on the same address.
  shared.hub.Answer("GET", "/api/ping", 200, "{}");
  KolmProcess kolm(KOLM_BIN, {"tunnel", "expose", std::to_string(local.port()), "--public"}, shared.Env());
  auto line = kolm.WaitForLine("https://", testing::kStepLimit);
  ASSERT_TRUE(line) << kolm.err();
  auto id = shared.tunnels().WaitForTunnel("", testing::kStepLimit);
  ASSERT_TRUE(id);
  EXPECT_EQ(*line, TunnelHub::PublicUrl(*id));
  EXPECT_EQ(HundredAtOnce(shared.tunnels().TunnelPort(*id)), 100);
  EXPECT_EQ(Exchange(shared.hub.port(), "GET /api/ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

  // A large body both ways through the flow-control windows.
  std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(8 << 20) + "\r\n\r\n" + std::string(8 << 20, 'z');
  EXPECT_EQ(Body(Exchange(shared.tunnels().TunnelPort(*id), upload)), std::to_string(8 << 20));
  kolm.Signal(SIGTERM);
  EXPECT_EQ(kolm.Wait(testing::kStepLimit), 0);
  EXPECT_EQ(kolm.out().find(kTunnelKey), std::string::npos);
  EXPECT_EQ(kolm.err().find(kTunnelKey), std::string::npos);
}

TEST(KolmTunnel, ConnectReachesAnExposedTunnel) {
  LocalServer local;
  SharedHub shared;
  KolmProcess expose(KOLM_BIN, {"tunnel", "expose", std::to_string(local.port()), "--tunnel-id", "mein-tunnel"},
                     shared.Env());
  ASSERT_TRUE(shared.tunnels().WaitForTunnel("mein-tunnel", testing::kStepLimit)) << expose.err();
  // A private tunnel announces no public address.
  EXPECT_EQ(expose.out(), "");
  // A free port for the listener.
  int port = testing::ClosedPort();
  KolmProcess connect(KOLM_BIN, {"tunnel", "connect", "mein-tunnel", "--listen", "127.0.0.1:" + std::to_string(port)},
                      shared.Env());
  ASSERT_TRUE(connect.WaitForOutput("ist offen auf", testing::kStepLimit)) << connect.err();
  EXPECT_EQ(HundredAtOnce(port), 100);
  connect.Signal(SIGINT);
  EXPECT_EQ(connect.Wait(testing::kStepLimit), 0);
  expose.Signal(SIGINT);
  EXPECT_EQ(expose.Wait(testing::kStepLimit), 0);
}

// Bad frames from the hub cost at most the link: kolm reconnects and the tunnel works again.
TEST(KolmTunnel, BadFramesFromTheHubNeverStopTheProcess) {
  LocalServer local;
  TunnelHub hub(kTunnelKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"tunnel", "expose", std::to_string(local.port()), "--public"}, HubEnv(hub));
  auto id = hub.WaitForTunnel("", testing::kStepLimit);
  ASSERT_TRUE(id) << kolm.err();
  using tunnel::EncodeFrame;
  using tunnel::FrameType;
  struct Case {
    const char* what;
    std::string message;
    bool text;
    bool drops;  // a protocol violation: kolm drops the link and dials again
  } cases[] = {
      {"too short", std::string("\x02\x00", 2), false, true},
      {"unknown type", std::string("\x09\x00\x00\x00\x01", 5), false, true},
      {"data for an unknown stream", EncodeFrame(FrameType::kData, 4243, "lose"), false, false},
      {"window for an unknown stream", tunnel::EncodeWindow(4245, 4096), false, false},
      {"open with kolm's own parity", EncodeFrame(FrameType::kOpen, 2), false, true},
      {"payload larger than a frame", EncodeFrame(FrameType::kData, 1, std::string(tunnel::kMaxData + 1, 'x')), false,
       true},
      {"message larger than kolm reads", std::string(4 << 20, '\x02'), false, true},
      {"text that is no JSON", "{{{", true, false},
  };
  for (const auto& c : cases) {
    int before = hub.Connects(*id);
    hub.SendToExposer(*id, c.message, c.text);
    if (c.drops) {
      EXPECT_TRUE(WaitUntil([&] { return hub.Connects(*id) > before; }))
          << c.what << ": still " << hub.Connects(*id) << " connects\n" << kolm.err();
    }
    ASSERT_TRUE(hub.WaitForTunnel(*id, testing::kStepLimit)) << c.what << kolm.err();
    EXPECT_FALSE(kolm.Wait(0ms)) << c.what;
    EXPECT_EQ(HundredAtOnce(hub.TunnelPort(*id)), 100) << c.what;
  }
  kolm.Signal(SIGTERM);
  EXPECT_EQ(kolm.Wait(testing::kStepLimit), 0);
}

TEST(KolmTunnel, ReconnectKeepsTheTunnelId) {
  LocalServer local;
  TunnelHub hub(kTunnelKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"tunnel", "expose", std::to_string(local.port()), "--public"}, HubEnv(hub));
  auto id = hub.WaitForTunnel("", testing::kStepLimit);
  ASSERT_TRUE(id) << kolm.err();
  uint16_t hub_port = hub.port();
  // A dropped link, then a hub restart on the same port.
  hub.DropLinks();
  ASSERT_TRUE(kolm.WaitForOutput("wieder mit dem Hub verbunden", testing::kStepLimit)) << kolm.err();
  hub.Stop();
  hub.Start(hub_port);
  ASSERT_TRUE(hub.WaitForTunnel(*id, testing::kStepLimit)) << kolm.err();
  EXPECT_EQ(hub.Connects(*id), 3) << kolm.err();
  EXPECT_EQ(HundredAtOnce(hub.TunnelPort(*id)), 100) << kolm.err();
  // The address is printed once: it did not change.
  EXPECT_EQ(kolm.out(), TunnelHub::PublicUrl(*id) + "\n");
}

TEST(KolmTunnel, ARefusedKeyEndsWithStatusTwo) {
  TunnelHub hub("another-key");
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"tunnel", "expose", "9"}, HubEnv(hub));
  EXPECT_EQ(kolm.Wait(testing::kStepLimit), 2);
  EXPECT_NE(kolm.err().find("der Hub hat den API-Key abgelehnt (HTTP 401)"), std::string::npos) << kolm.err();
}

// Seconds of CPU the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(KolmTunnel, ConnectRestsWhileDescriptorsRunOutAndAcceptsAfterwards) {
  LocalServer local;
  SharedHub shared;
  KolmProcess expose(KOLM_BIN, {"tunnel", "expose", std::to_string(local.port()), "--tunnel-id", "eng"},
                     shared.Env());
  ASSERT_TRUE(shared.tunnels().WaitForTunnel("eng", testing::kStepLimit)) << expose.err();
  int port = testing::ClosedPort();
  KolmProcess connect(KOLM_BIN, {"tunnel", "connect", "eng", "--listen", "127.0.0.1:" + std::to_string(port)},
                      shared.Env());
  ASSERT_TRUE(connect.WaitForOutput("ist offen auf", testing::kStepLimit)) << connect.err();
  // One request before: it works, and under UBSan the types it writes are checked while a
  // descriptor is still free (the check asks for a pipe and, without one, reports falsely).
  EXPECT_EQ(Body(Exchange(port, "GET /echo/davor HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
            "antwort davor")
      << connect.err();
  rlimit old{};
  ASSERT_EQ(::prlimit(connect.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{64, old.rlim_max};
  ASSERT_EQ(::prlimit(connect.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  double before = CpuSeconds(connect.pid());
  std::this_thread::sleep_for(1s);
  // Spinning on the refused accept takes a whole core; resting takes next to nothing.
  EXPECT_LT(CpuSeconds(connect.pid()) - before, 0.5) << "the accept loop spins";
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::prlimit(connect.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(Body(Exchange(port, "GET /echo/danach HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
            "antwort danach")
      << connect.err();
  connect.Signal(SIGINT);
  EXPECT_EQ(connect.Wait(testing::kStepLimit), 0);
  expose.Signal(SIGINT);
  EXPECT_EQ(expose.Wait(testing::kStepLimit), 0);
}

}  // namespace
}  // namespace kolm
