// The test hub as a program, for tests outside the process (the window tests):
//   test_hub_server COOKIE
// serves the hub model; its page "/" sets COOKIE (name=value, kept for an hour) on the first
// visit only, and the procedures answer only requests that carry it. Prints its address and
// ends when stdin closes.
#include <iostream>
#include <string>

#include "test_hub.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " NAME=VALUE\n";
    return 2;
  }
  std::string cookie = argv[1];
  kolm::testing::TestHub hub;
  hub.ServeModel();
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
