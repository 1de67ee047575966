// The test hub as a program, for tests outside the process (the window and page tests):
//   test_hub_server [--tunnels] [--mcp] [--composer] [--expiring NAME=VALUE] COOKIE
// serves the hub model (with --tunnels also the tunnel endpoint and public tunnel ports, with
// --mcp also the MCP gateway; both accept the keys the model issued); its page "/" sets COOKIE
// (name=value, kept for an hour) on the first
// visit only, and the procedures answer only requests that carry it. --expiring sets a second
// cookie on that visit that expires after 20 seconds. Prints its address and ends when stdin
// closes. Every request is listed by GET /test/requests?path=P (below).
//
// --composer adds the composer's procedures, an image and two vendor icons, and the routes a
// test outside scripts them with:
//   POST /test/composer {"spaceId","space","models"}   the space answer and the model rows
//   POST /test/chats [{"status","chunks","hold","breakOff"}, ...]   the next chat answers
//   POST /test/release                                 lets one held chat answer go on
//   GET  /test/requests?path=P                         [{"method","target","body","cookie"}]
//
// Always: POST /test/tool-keys {"refuse": true|false} makes the tunnel endpoint and the gateway
// refuse every key, or accept them again.
#include <iostream>
#include <string>
#include <vector>

#include "test_hub.h"
#include "test_hub_composer.h"

namespace {

using kolm::Json;
using kolm::testing::HubRequest;
using kolm::testing::TestHub;

const char kPixel[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63"
    "\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82";
const char kIcon[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";

// The requests the hub got, for tests outside the process.
void ServeRequestList(TestHub& hub) {
  hub.On("GET", "/test/requests", [&hub](const HubRequest& req, httplib::Response& res) {
    httplib::Params params;
    if (size_t q = req.target.find('?'); q != std::string::npos)
      httplib::detail::parse_query_text(req.target.substr(q + 1), params);
    auto it = params.find("path");
    Json out = Json::array();
    for (const HubRequest& r : hub.Requests())
      if (it == params.end() || r.path == it->second)
        out.push_back({{"method", r.method},
                       {"target", r.target},
                       {"body", r.body},
                       {"cookie", r.Header("Cookie")}});
    res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
}

void ServeComposerControl(TestHub& hub, const std::string& cookie) {
  std::shared_ptr<TestHub::ComposerScript> script = hub.ServeComposer();
  script->With([&](TestHub::ComposerScript::Data& d) { d.require_cookie = cookie; });
  auto ok = [](httplib::Response& res) { res.set_content(R"({"ok":true})", "application/json"); };
  auto bad = [](httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":"bad script"})", "application/json");
  };
  hub.On("POST", "/test/composer",
         [script, ok, bad](const HubRequest& req, httplib::Response& res) {
           Json in = Json::parse(req.body, nullptr, false);
           if (!in.is_object()) return bad(res);
           script->With([&](TestHub::ComposerScript::Data& d) {
             if (in.contains("spaceId")) d.space_id = in["spaceId"].get<std::string>();
             if (in.contains("space")) d.space = in["space"];
             if (in.contains("models")) d.models = in["models"];
           });
           ok(res);
         });
  hub.On("POST", "/test/chats", [script, ok, bad](const HubRequest& req, httplib::Response& res) {
    Json in = Json::parse(req.body, nullptr, false);
    if (!in.is_array()) return bad(res);
    std::vector<TestHub::ComposerScript::Chat> chats;
    for (const Json& c : in) {
      if (!c.is_object()) return bad(res);
      TestHub::ComposerScript::Chat chat;
      chat.status = c.value("status", 200);
      chat.chunks = c.value("chunks", std::vector<std::string>{});
      chat.hold_before = c.value("hold", -1);
      chat.break_off = c.value("breakOff", false);
      chats.push_back(std::move(chat));
    }
    script->Chats(std::move(chats));
    ok(res);
  });
  hub.On("POST", "/test/release", [script, ok](const HubRequest&, httplib::Response& res) {
    script->Release();
    ok(res);
  });
  hub.Answer("GET", "/img/ada.png", 200, std::string(kPixel, sizeof kPixel - 1), "image/png");
  for (const char* icon : {"/icons/claude.svg", "/icons/openai-light.svg"})
    hub.Answer("GET", icon, 200, kIcon, "image/svg+xml");
}

}  // namespace

int main(int argc, char** argv) {
  TestHub::Options options;
  bool mcp = false, composer = false;
  std::string cookie, expiring;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tunnels")
      options.tunnels = true;
    else if (a == "--mcp")
      mcp = true;
    else if (a == "--composer")
      composer = true;
    else if (a == "--expiring" && i + 1 < argc)
      expiring = argv[++i];
    else if (cookie.empty() && a.rfind("--", 0) != 0)
      cookie = a;
    else
      bad = true;
  }
  if (cookie.empty() || bad) {
    std::cerr << "usage: " << argv[0]
              << " [--tunnels] [--mcp] [--composer] [--expiring NAME=VALUE] NAME=VALUE\n";
    return 2;
  }
  TestHub hub(options);
  hub.ServeModel();
  if (mcp) hub.ServeMcpGateway();
  hub.WithModel([&](TestHub::Model& m) {
    m.require_cookie = cookie;
    m.spaces = {{{"id", "space-a"}, {"name", "Ablage A"}}, {{"id", "space-b"}, {"name", "B"}}};
  });
  ServeRequestList(hub);
  if (composer) ServeComposerControl(hub, cookie);
  hub.On("POST", "/test/tool-keys", [&hub](const HubRequest& req, httplib::Response& res) {
    Json in = Json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("refuse") || !in["refuse"].is_boolean()) {
      res.status = 400;
      return res.set_content(R"({"error":"bad request"})", "application/json");
    }
    hub.WithModel([&](TestHub::Model& m) { m.refuse_tool_keys = in["refuse"].get<bool>(); });
    res.set_content(R"({"ok":true})", "application/json");
  });
  // What was filed into which space, for tests that watch a folder or print.
  hub.On("GET", "/test/uploads", [&hub](const HubRequest&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& u : hub.Uploads())
      out.push_back({{"spaceId", u.space_id}, {"filename", u.filename}, {"content", u.content}});
    res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  auto visits = std::make_shared<int>(0);
  hub.On("GET", "/", [cookie, expiring, visits](const HubRequest&, httplib::Response& res) {
    if ((*visits)++ == 0) {
      res.set_header("Set-Cookie", cookie + "; Max-Age=3600; Path=/");
      if (!expiring.empty()) res.set_header("Set-Cookie", expiring + "; Max-Age=20; Path=/");
    }
    res.set_content("<!doctype html><title>Hub</title><body>hub</body>", "text/html");
  });
  std::cout << hub.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
