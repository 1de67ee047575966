#include "tests/support/tunnel_hub.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <set>
#include <vector>

#include "base/json.h"
#include "tool/tunnel/mux.h"
#include "tool/tunnel/ws_link.h"

namespace kolm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Link = tunnel::WsLink<websocket::stream<beast::tcp_stream>>;

// The WebSockets (reading, unmasking, their system calls) run on one thread, the stream tables
// and the public sockets on another, as in the client: a relay keeps two cores busy.
class TunnelHub::Runtime {
 public:
  Runtime(TunnelHub& hub, uint16_t port) : hub_(hub), acceptor_(wio_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(wio_, Accept(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Run() {
    auto busy = asio::make_work_guard(ioc_);
    std::thread links([this] { wio_.run(); });
    ioc_.run();
    links.join();
  }
  void Stop() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      for (auto& [id, l] : listeners_) l->close(ec);
      asio::post(wio_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        DropLinks();
        wio_.stop();
        ioc_.stop();
      });
    });
  }
  void PostDropLinks() {
    asio::post(wio_, [this] { DropLinks(); });
  }
  void PostToExposer(const std::string& id, std::string message, bool text) {
    asio::post(ioc_, [this, id, message = std::move(message), text] {
      auto it = exposers_.find(id);
      if (it == exposers_.end()) return;
      asio::post(wio_, [link = it->second.link, message, text] { link->Send(message, text); });
    });
  }

 private:
  struct Session {
    std::shared_ptr<Link> link;
    std::shared_ptr<tunnel::Mux> mux;
  };

  void DropLinks() {
    boost::system::error_code ec;
    for (auto& l : links_) beast::get_lowest_layer(l->ws).socket().close(ec);
  }

  static void CloseLink(const std::shared_ptr<Link>& link) {
    boost::system::error_code ec;
    beast::get_lowest_layer(link->ws).socket().close(ec);
  }

  awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(wio_, Serve(std::move(s)), asio::detached);
    }
  }

  // Copies one direction of a passed-on connection until it ends, then half-closes.
  static awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> chunk(64 * 1024);
    boost::system::error_code ec;
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(chunk.data(), n), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    if (ec && ec != asio::error::eof) {
      from->close(ec);
      to->close(ec);
    } else {
      to->shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  awaitable<void> PassOn(tcp::socket socket, std::string seen) {
    auto down = std::make_shared<tcp::socket>(std::move(socket));
    auto up = std::make_shared<tcp::socket>(wio_);
    boost::system::error_code ec;
    co_await up->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub_.upstream_),
                               asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await asio::async_write(*up, asio::buffer(seen), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(wio_, Pump(down, up), asio::detached);
    asio::co_spawn(wio_, Pump(up, down), asio::detached);
  }

  awaitable<void> Serve(tcp::socket socket) {
    boost::system::error_code ec;
    tunnel::TuneSocket(socket);
    // The head is read as raw bytes so that other requests can be passed on unchanged.
    std::string seen;
    size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(seen, 64 * 1024), "\r\n\r\n",
                                                  asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    parser.put(asio::buffer(seen.data(), head), ec);
    if (ec || !parser.is_header_done()) co_return;
    http::request<http::empty_body> req = parser.release();
    if (req.target() != "/api/tunnels/ws" && hub_.upstream_) {
      co_await PassOn(std::move(socket), std::move(seen));
      co_return;
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    http::status refuse = http::status::ok;
    std::string auth(req[http::field::authorization]);
    if (req.target() != "/api/tunnels/ws") refuse = http::status::not_found;
    else if (auth.rfind("Bearer ", 0) != 0 || !hub_.key_ok_(auth.substr(7))) refuse = http::status::unauthorized;
    else if (!websocket::is_upgrade(req)) refuse = http::status::bad_request;
    if (refuse != http::status::ok) {
      http::response<http::string_body> res(refuse, req.version());
      res.body() = "nein";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    auto link = std::make_shared<Link>(std::move(stream));
    auto& ws = link->ws;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    ws.read_message_max(tunnel::kMaxData + 64 * 1024);
    ws.auto_fragment(false);
    buf.clear();
    co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    Json hello = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    std::string type = hello.is_object() ? hello.value("type", "") : "";
    std::string id = hello.is_object() ? hello.value("tunnelId", "") : "";
    Json ready;
    std::string serve_id;
    if (type == "expose") {
      std::lock_guard<std::mutex> lk(hub_.mu_);
      if (id.empty()) id = "t" + std::to_string(++hub_.next_id_) + "x" + std::to_string(port());
      auto& rec = hub_.tunnels_[id];
      rec.is_public = hello.value("public", false);
      ready = {{"type", "ready"}, {"tunnelId", id}, {"url", rec.is_public ? PublicUrl(id) : ""}};
    } else if (type == "connect") {
      std::lock_guard<std::mutex> lk(hub_.mu_);
      if (!hub_.tunnels_.count(id))
        ready = {{"type", "error"}, {"message", "unbekannter Tunnel"}};
      else
        ready = {{"type", "ready"}, {"tunnelId", id}};
    } else {
      ready = {{"type", "error"}, {"message", "unbekannte Anfrage"}};
    }
    if (ready["type"] != "ready") {
      ws.text(true);
      co_await ws.async_write(asio::buffer(DumpCompact(ready)), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    // Registered before the client hears "ready", so a test that waits for the client's
    // output finds the hub's side complete. The stream table belongs to the other thread; this
    // one holds it only weakly.
    auto self = std::make_shared<std::weak_ptr<tunnel::Mux>>();
    auto wex = wio_.get_executor();
    auto mux = std::make_shared<tunnel::Mux>(
        ioc_.get_executor(), true,
        [link, wex](tunnel::Buffer m) {
          asio::post(wex, [link, m = std::move(m)]() mutable { link->Send(std::move(m), false); });
        },
        [this, self, connector = type == "connect", id](uint32_t s) { OnOpen(*self, connector, id, s); });
    *self = mux;
    std::weak_ptr<tunnel::Mux> weak = mux;
    links_.insert(link);
    bool expose = type == "expose";
    asio::post(ioc_, [this, expose, id, link, mux = std::move(mux), wex, text = DumpCompact(ready)] {
      if (expose) {
        if (!Listen(id)) return asio::post(wex, [link] { CloseLink(link); });
        exposers_[id] = {link, mux};
      } else {
        connectors_[mux.get()] = {link, mux};
      }
      // Counted as connected once "ready" is on its way: a test that breaks the link then
      // breaks it after the client heard its id.
      asio::post(wex, [this, expose, id, link, text] {
        link->Send(text, true);
        if (!expose || link->broken) return;  // already gone: its end was recorded first
        std::lock_guard<std::mutex> lk(hub_.mu_);
        hub_.tunnels_[id].connected = true;
        ++hub_.tunnels_[id].connects;
        hub_.cv_.notify_all();
      });
    });
    for (;;) {
      tunnel::Buffer msg = tunnel::TakeBuffer();
      co_await ws.async_read(msg, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (ws.got_text()) continue;
      asio::post(ioc_, [weak, link, wex, m = std::move(msg)]() mutable {
        auto live = weak.lock();
        if (live && !live->OnMessage(std::move(m))) asio::post(wex, [link] { CloseLink(link); });
      });
    }
    links_.erase(link);
    link->broken = true;
    CloseLink(link);
    asio::post(ioc_, [this, weak, expose, id] {
      auto live = weak.lock();
      if (!live) return;
      live->CloseAll();
      connectors_.erase(live.get());
      auto it = exposers_.find(id);
      if (expose && it != exposers_.end() && it->second.mux == live) {
        exposers_.erase(it);
        std::lock_guard<std::mutex> lk(hub_.mu_);
        hub_.tunnels_[id].connected = false;
      }
    });
  }

  // Every tunnel keeps one listener, on the same port across reconnects and hub restarts.
  bool Listen(const std::string& id) {
    if (listeners_.count(id)) return true;
    uint16_t want;
    {
      std::lock_guard<std::mutex> lk(hub_.mu_);
      want = hub_.tunnels_[id].port;
    }
    auto acc = std::make_shared<tcp::acceptor>(ioc_);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), want);
    acc->open(ep.protocol(), ec);
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    {
      std::lock_guard<std::mutex> lk(hub_.mu_);
      hub_.tunnels_[id].port = acc->local_endpoint().port();
    }
    listeners_[id] = acc;
    asio::co_spawn(ioc_, AcceptPublic(id, acc), asio::detached);
    return true;
  }

  awaitable<void> AcceptPublic(std::string id, std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      auto it = exposers_.find(id);
      if (it == exposers_.end())
        s.close(ec);
      else
        it->second.mux->Open(std::move(s));
    }
  }

  // A stream opened by a connecting client: it goes through the tunnel's own listener.
  void OnOpen(const std::weak_ptr<tunnel::Mux>& weak, bool from_connector, const std::string& id, uint32_t stream) {
    auto mux = weak.lock();
    if (!mux) return;
    if (!from_connector) return mux->Reset(stream);
    uint16_t port;
    {
      std::lock_guard<std::mutex> lk(hub_.mu_);
      port = hub_.tunnels_[id].port;
    }
    auto sock = std::make_shared<tcp::socket>(ioc_);
    sock->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                        [weak, sock, stream](boost::system::error_code ec) {
                          auto m = weak.lock();
                          if (!m) return;
                          if (ec) return m->Reset(stream);
                          m->Attach(stream, std::move(*sock));
                        });
  }

  TunnelHub& hub_;
  // Declared first so that it ends last: the stream tables' handlers still hold links.
  asio::io_context wio_{1};
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> listeners_;
  std::map<std::string, Session> exposers_;
  std::map<tunnel::Mux*, Session> connectors_;
  std::set<std::shared_ptr<Link>> links_;
};

TunnelHub::TunnelHub(std::string api_key)
    : key_ok_([key = std::move(api_key)](const std::string& k) { return k == key; }) {}

TunnelHub::TunnelHub(std::function<bool(const std::string&)> key_ok) : key_ok_(std::move(key_ok)) {}

TunnelHub::~TunnelHub() { Stop(); }

void TunnelHub::Start(uint16_t port) {
  rt_ = std::make_unique<Runtime>(*this, port);
  port_ = rt_->port();
  thread_ = std::thread([rt = rt_.get()] { rt->Run(); });
}

void TunnelHub::Stop() {
  if (!rt_) return;
  rt_->Stop();
  thread_.join();
  rt_.reset();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, r] : tunnels_) r.connected = false;
}

void TunnelHub::DropLinks() {
  if (rt_) rt_->PostDropLinks();
}

void TunnelHub::SendToExposer(const std::string& id, std::string message, bool text) {
  if (rt_) rt_->PostToExposer(id, std::move(message), text);
}

std::optional<std::string> TunnelHub::WaitForTunnel(const std::string& id, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] {
    for (auto& [tid, r] : tunnels_)
      if ((id.empty() || tid == id) && r.connected) {
        found = tid;
        return true;
      }
    return false;
  });
  return found;
}

uint16_t TunnelHub::TunnelPort(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? 0 : it->second.port;
}

int TunnelHub::Connects(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? 0 : it->second.connects;
}

}  // namespace kolm::testing
