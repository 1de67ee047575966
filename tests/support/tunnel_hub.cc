#include "tests/support/tunnel_hub.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kolm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The hub's own reading of docs/tunnel-protocol.md, kept apart from kolm's code so that a
// change to kolm's wire cannot pass by changing both sides alike.
namespace wire {

enum Type : uint8_t { kOpen = 1, kData = 2, kWindow = 3, kEnd = 4, kReset = 5 };
constexpr uint32_t kStartWindow = 8388608;
constexpr size_t kMaxPayload = 262144;
constexpr size_t kHeader = 5;

void PutU32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* at) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(at[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string Frame(Type type, uint32_t stream, std::string_view payload = {}) {
  std::string m(kHeader, '\0');
  m[0] = static_cast<char>(type);
  PutU32(&m[1], stream);
  m.append(payload);
  return m;
}

std::string Window(uint32_t stream, uint32_t bytes) {
  char n[4];
  PutU32(n, bytes);
  return Frame(kWindow, stream, std::string_view(n, 4));
}

struct Parsed {
  Type type;
  uint32_t stream;
  std::string_view payload;
};

// Empty for a malformed frame: too short, an unknown type, a payload the type does not have.
std::optional<Parsed> Parse(std::string_view m) {
  if (m.size() < kHeader) return std::nullopt;
  Parsed f{static_cast<Type>(m[0]), GetU32(m.data() + 1), m.substr(kHeader)};
  switch (f.type) {
    case kOpen:
    case kEnd:
    case kReset:
      if (!f.payload.empty()) return std::nullopt;
      break;
    case kData:
      if (f.payload.empty() || f.payload.size() > kMaxPayload) return std::nullopt;
      break;
    case kWindow:
      if (f.payload.size() != 4) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return f;
}

}  // namespace wire

void Tune(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
}

// The hub's stream table for one tunnel WebSocket: it opens odd ids, the client even ones, and
// each direction of a stream starts with the document's window. Runs on one executor.
class Streams : public std::enable_shared_from_this<Streams> {
 public:
  using SendFn = std::function<void(std::string message)>;
  using OpenFn = std::function<void(uint32_t stream)>;
  Streams(asio::any_io_executor ex, SendFn send, OpenFn on_open)
      : ex_(std::move(ex)), send_(std::move(send)), on_open_(std::move(on_open)) {}

  // False on a protocol violation: the caller drops the WebSocket.
  bool OnMessage(std::string_view message) {
    auto f = wire::Parse(message);
    if (!f) return false;
    auto it = streams_.find(f->stream);
    std::shared_ptr<Stream> s = it == streams_.end() ? nullptr : it->second;
    switch (f->type) {
      case wire::kOpen:
        if (s || f->stream == 0 || f->stream % 2 == 1) return false;
        s = std::make_shared<Stream>();
        s->id = f->stream;
        streams_[s->id] = s;
        if (on_open_) on_open_(s->id);
        return true;
      case wire::kData:
        if (!s) return true;  // it may have crossed our RESET
        if (s->got_end || f->payload.size() > s->room) return false;
        s->room -= f->payload.size();
        s->to_local.emplace_back(f->payload);
        Write(s);
        return true;
      case wire::kWindow:
        if (!s) return true;
        s->credit += wire::GetU32(f->payload.data());
        Read(s);
        return true;
      case wire::kEnd:
        if (!s) return true;
        s->got_end = true;
        Write(s);
        Finish(s);
        return true;
      case wire::kReset:
        if (s) Drop(s, false);
        return true;
    }
    return false;
  }

  uint32_t Open(tcp::socket socket) {
    uint32_t id = next_id_;
    next_id_ += 2;
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->socket = std::make_unique<tcp::socket>(std::move(socket));
    Tune(*s->socket);
    streams_[id] = s;
    send_(wire::Frame(wire::kOpen, id));
    Read(s);
    return id;
  }

  void Attach(uint32_t stream, tcp::socket socket) {
    auto it = streams_.find(stream);
    boost::system::error_code ec;
    if (it == streams_.end()) {
      socket.close(ec);
      return;
    }
    auto s = it->second;
    s->socket = std::make_unique<tcp::socket>(std::move(socket));
    Tune(*s->socket);
    Read(s);
    Write(s);
    Finish(s);
  }

  void Reset(uint32_t stream) {
    if (auto it = streams_.find(stream); it != streams_.end()) Drop(it->second, true);
  }

  void CloseAll() {
    auto all = std::move(streams_);
    streams_.clear();
    boost::system::error_code ec;
    for (auto& [id, s] : all)
      if (s->socket) s->socket->close(ec);
  }

 private:
  struct Stream {
    uint32_t id = 0;
    std::unique_ptr<tcp::socket> socket;
    uint64_t credit = wire::kStartWindow;  // what the client still takes from us
    uint64_t room = wire::kStartWindow;    // what the client may still send us
    std::deque<std::string> to_local;
    std::string buf;
    bool reading = false, writing = false;
    bool sent_end = false, got_end = false, shut = false;
  };
  using StreamPtr = std::shared_ptr<Stream>;

  bool Current(const StreamPtr& s) const {
    auto it = streams_.find(s->id);
    return it != streams_.end() && it->second == s;
  }

  void Read(const StreamPtr& s) {
    if (!s->socket || s->reading || s->sent_end || s->credit == 0) return;
    s->reading = true;
    s->buf.resize(wire::kHeader + std::min<uint64_t>(wire::kMaxPayload, s->credit));
    std::weak_ptr<Streams> weak = shared_from_this();
    s->socket->async_read_some(
        asio::buffer(s->buf.data() + wire::kHeader, s->buf.size() - wire::kHeader),
        [weak, s](boost::system::error_code ec, size_t n) {
          auto self = weak.lock();
          if (!self) return;
          s->reading = false;
          if (!self->Current(s)) return;
          if (ec == asio::error::eof) {
            s->sent_end = true;
            self->send_(wire::Frame(wire::kEnd, s->id));
            return self->Finish(s);
          }
          if (ec) return self->Drop(s, true);
          s->credit -= n;
          s->buf[0] = static_cast<char>(wire::kData);
          wire::PutU32(&s->buf[1], s->id);
          s->buf.resize(wire::kHeader + n);
          self->send_(std::exchange(s->buf, std::string()));
          self->Read(s);
        });
  }

  void Write(const StreamPtr& s) {
    if (!s->socket || s->writing) return;
    if (s->to_local.empty()) {
      if (s->got_end && !s->shut) {
        s->shut = true;
        boost::system::error_code ec;
        s->socket->shutdown(tcp::socket::shutdown_send, ec);
      }
      return;
    }
    s->writing = true;
    std::weak_ptr<Streams> weak = shared_from_this();
    asio::async_write(*s->socket, asio::buffer(s->to_local.front()),
                      [weak, s](boost::system::error_code ec, size_t n) {
                        auto self = weak.lock();
                        if (!self) return;
                        s->writing = false;
                        if (!self->Current(s)) return;
                        if (ec) return self->Drop(s, true);
                        s->to_local.pop_front();
                        // Passed on: the client may send that much more.
                        s->room += n;
                        self->send_(wire::Window(s->id, static_cast<uint32_t>(n)));
                        self->Write(s);
                        self->Finish(s);
                      });
  }

  void Finish(const StreamPtr& s) {
    if (!s->sent_end || !s->got_end || !s->to_local.empty() || s->writing || !s->socket) return;
    boost::system::error_code ec;
    s->socket->shutdown(tcp::socket::shutdown_both, ec);
    s->socket->close(ec);
    streams_.erase(s->id);
  }

  void Drop(const StreamPtr& s, bool send_reset) {
    if (send_reset) send_(wire::Frame(wire::kReset, s->id));
    boost::system::error_code ec;
    if (s->socket) s->socket->close(ec);
    streams_.erase(s->id);
  }

  asio::any_io_executor ex_;
  SendFn send_;
  OpenFn on_open_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, StreamPtr> streams_;
};

// One tunnel WebSocket with its queue of outgoing messages; after an error it drops them.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::pair<std::string, bool>> queue;  // message, is text
  bool writing = false;
  bool broken = false;

  void Send(std::string m, bool text) {
    if (broken) return;
    queue.emplace_back(std::move(m), text);
    if (!writing) Next();
  }

 private:
  void Next() {
    if (queue.empty() || broken) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(queue.front().second);
    auto self = shared_from_this();
    ws.async_write(asio::buffer(queue.front().first), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->broken = true;
        self->queue.clear();
        self->writing = false;
        return;
      }
      self->queue.pop_front();
      self->Next();
    });
  }
};

}  // namespace

// The WebSockets (reading, unmasking, their system calls) run on one thread, the stream tables
// and the public sockets on another, as in the client: a relay keeps two cores busy.
class TunnelHub::Runtime {
 public:
  // Binds and listens here rather than in Run, so port() already gives the real port when Start
  // reads it; early connections wait in the kernel's queue.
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
    // The guard keeps ioc_ running while there is no tunnel and nothing to do. wio_ needs none,
    // because the accept started in the constructor keeps it busy.
    auto busy = asio::make_work_guard(ioc_);
    std::thread links([this] { wio_.run(); });
    ioc_.run();
    links.join();
  }
  // Visits both threads in turn: the listeners are closed on the ioc_ thread, then the acceptor
  // and the links on the wio_ thread, which stops both contexts last. It only posts this work, so
  // the caller has to join the thread in Run before destroying the object.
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
  // Needs two hops, since exposers_ is read on the ioc_ thread and links send on the wio_ thread.
  // Without an exposer under that id the message is dropped.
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
    std::shared_ptr<Streams> mux;
  };

  // Closes the TCP sockets without a WebSocket close handshake. The entries stay in links_,
  // because Serve removes its own once its read fails.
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
    // A plain end of input becomes a half-close, so the opposite direction can still deliver its
    // answer. Any other error closes both sockets, which also ends the Pump running the other way.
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
    // The bytes already taken from the client go first, so the server gets the request from its
    // first byte, including any start of a body read along with the head.
    if (!ec) co_await asio::async_write(*up, asio::buffer(seen), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(wio_, Pump(down, up), asio::detached);
    asio::co_spawn(wio_, Pump(up, down), asio::detached);
  }

  awaitable<void> Serve(tcp::socket socket) {
    boost::system::error_code ec;
    Tune(socket);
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
    ws.read_message_max(wire::kHeader + wire::kMaxPayload);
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
    auto self = std::make_shared<std::weak_ptr<Streams>>();
    auto wex = wio_.get_executor();
    auto mux = std::make_shared<Streams>(
        ioc_.get_executor(),
        [link, wex](std::string m) {
          asio::post(wex, [link, m = std::move(m)]() mutable { link->Send(std::move(m), false); });
        },
        [this, self, connector = type == "connect", id](uint32_t s) { OnOpen(*self, connector, id, s); });
    *self = mux;
    std::weak_ptr<Streams> weak = mux;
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
      beast::flat_buffer msg;
      co_await ws.async_read(msg, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (ws.got_text()) continue;
      asio::post(ioc_, [weak, link, wex, m = beast::buffers_to_string(msg.data())]() mutable {
        auto live = weak.lock();
        if (live && !live->OnMessage(m)) asio::post(wex, [link] { CloseLink(link); });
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
      // This is 0 the first time, which lets the system choose; the choice is stored below and
      // requested again after a restart.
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
      // Looked up for each connection, since the exposer may have gone or been replaced after the
      // listener was opened.
      auto it = exposers_.find(id);
      if (it == exposers_.end())
        s.close(ec);
      else
        it->second.mux->Open(std::move(s));
    }
  }

  // A stream opened by a connecting client: it goes through the tunnel's own listener.
  void OnOpen(const std::weak_ptr<Streams>& weak, bool from_connector, const std::string& id, uint32_t stream) {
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
  std::map<Streams*, Session> connectors_;
  std::set<std::shared_ptr<Link>> links_;
};

TunnelHub::TunnelHub(std::string api_key)
    : key_ok_([key = std::move(api_key)](const std::string& k) { return k == key; }) {}

TunnelHub::TunnelHub(std::function<bool(const std::string&)> key_ok) : key_ok_(std::move(key_ok)) {}

TunnelHub::~TunnelHub() { Stop(); }

// Needs a Stop before it is called again: assigning to a joinable std::thread terminates the
// process.
void TunnelHub::Start(uint16_t port) {
  rt_ = std::make_unique<Runtime>(*this, port);
  port_ = rt_->port();
  thread_ = std::thread([rt = rt_.get()] { rt->Run(); });
}

void TunnelHub::Stop() {
  if (!rt_) return;
  rt_->Stop();
  // Joined before the reset, because the thread works on the Runtime until Run returns.
  thread_.join();
  rt_.reset();
  std::lock_guard<std::mutex> lk(mu_);
  // Stopping the contexts can cut off the clean-up in Serve, so the flags are cleared here; ports
  // and connect counts stay.
  for (auto& [id, r] : tunnels_) r.connected = false;
}

void TunnelHub::DropLinks() {
  if (rt_) rt_->PostDropLinks();
}

void TunnelHub::SendToExposer(const std::string& id, std::string message, bool text) {
  if (rt_) rt_->PostToExposer(id, std::move(message), text);
}

// The predicate stores the match itself, so a timeout leaves the result empty. With an empty id
// the first connected tunnel in string order wins, which puts "t10x…" before "t2x…".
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
