// The test hub as a program, for tests outside the process (the window tests):
//   test_hub_server [--tunnels] [--mcp] COOKIE
// serves the hub model (with --tunnels also the tunnel endpoint and public tunnel ports, with
// --mcp also the MCP gateway; both accept the keys the model issued); its page "/" sets COOKIE (name=value, kept for an hour) on the first
// visit only, and the procedures answer only requests that carry it. Prints its address and
// ends when stdin closes.
#include <iostream>
#include <string>

#include "test_hub.h"

int main(int argc, char** argv) {
  kolm::testing::TestHub::Options options;
  bool mcp = false;
  std::string cookie;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tunnels")
      options.tunnels = true;
    else if (a == "--mcp")
      mcp = true;
    else if (cookie.empty() && a.rfind("--", 0) != 0)
      cookie = a;
    else
      bad = true;
  }
  if (cookie.empty() || bad) {
    std::cerr << "usage: " << argv[0] << " [--tunnels] [--mcp] NAME=VALUE\n";
    return 2;
  }
  kolm::testing::TestHub hub(options);
  hub.ServeModel();
  if (mcp) hub.ServeMcpGateway();
  hub.WithModel([&](kolm::testing::TestHub::Model& m) {
    m.require_cookie = cookie;
    m.spaces = {{{"id", "space-a"}, {"name", "Ablage A"}}, {{"id", "space-b"}, {"name", "B"}}};
  });
  auto visits = std::make_shared<int>(0);
  hub.On("GET", "/", [cookie, visits](const kolm::testing::HubRequest&, httplib::Response& res) {
    if ((*visits)++ == 0) res.set_header("Set-Cookie", cookie + "; Max-Age=3600; Path=/");
    res.set_content("<!doctype html><title>Hub</title><body>hub</body>", "text/html");
  });
  std::cout << hub.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
