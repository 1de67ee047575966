/*
 * Keeps a WebSocket to the hub open and carries local TCP connections over it, dialling again
 * after each loss. Two event loops share the work: wio_ runs the hub session on its own thread,
 * ioc_ runs the acceptor, the stream table and the local sockets on the caller's thread, and they
 * hand work to each other by posting. When connecting, accepted sockets become streams; when
 * exposing, streams opened by the peer are connected to a port on 127.0.0.1. A refused API key
 * ends the loop, other session failures lead to a pause and a new attempt. The parsers for the hub
 * and listen addresses follow at the end.
 */
#include "tool/tunnel/tunnel_client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "tool/mcp/gateway.h"
#include "tool/tunnel/mux.h"
#include "tool/tunnel/ws_link.h"

namespace kolm::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Writes to standard error because standard output carries the public address that Tell prints.
void Say(const std::string& line) {
  std::fprintf(stderr, "kolm: %s\n", line.c_str());
  std::fflush(stderr);
}

template <class Ws>
using Link = WsLink<Ws>;

class Client {
 public:
  Client(const TunnelOptions& o, bool expose, tool::StopToken& stop) : o_(o), expose_(expose), stop_(stop) {}

  // Returns 1 for a bad address or a port that cannot be bound, before the second thread exists.
  // After that it blocks until ioc_ is stopped, by the stop request or by Main after a refusal.
  int Run() {
    auto target = ParseHubUrl(o_.hub_url, o_.path);
    if (!target.ok()) {
      Say(target.error().message());
      return 1;
    }
    target_ = *target;
    if (!expose_) {
      auto listen = ParseListen(o_.listen);
      if (!listen.ok()) {
        Say(listen.error().message());
        return 1;
      }
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(listen->first, ec);
      if (ec) {
        Say("die Adresse " + listen->first + " ist keine IP-Adresse");
        return 1;
      }
      acceptor_.emplace(ioc_);
      tcp::endpoint ep(addr, listen->second);
      acceptor_->open(ep.protocol(), ec);
      // Lets the port be bound again while connections of an earlier run are still winding down.
      // Each step runs only while ec is clear, so the first error is the one reported.
      if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_->bind(ep, ec);
      if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        Say("auf " + o_.listen + " lässt sich nicht lauschen: " + ec.message());
        return 1;
      }
      asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    }
    // The WebSocket (masking, framing, its system calls) runs on a thread of its own, the local
    // sockets and the stream table on this one: a bulk transfer keeps two cores busy.
    asio::co_spawn(wio_, Main(), asio::detached);
    std::thread link_thread([this] { wio_.run(); });
    // The hook may run on another thread, or at once if a stop was already requested; posting
    // makes the stop take effect inside ioc_.run() in both cases.
    stop_.OnStop([this] { asio::post(ioc_, [this] { ioc_.stop(); }); });
    auto busy = asio::make_work_guard(ioc_);  // runs until stopped, streams or not
    ioc_.run();
    // The link's thread must be joined before this object goes away, as its coroutines use the
    // members. The join also makes the exit_code_ written by Main visible here.
    wio_.stop();
    link_thread.join();
    return exit_code_;
  }

 private:
  // Runs on ioc_, the loop on which mux_ is set and cleared, so mux_ can be tested without a lock.
  awaitable<void> AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_->async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or memory: the waiting connection keeps the listener ready, so
        // trying again at once only spins. Rest, and the queue is still there afterwards.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system) {
          asio::steady_timer pause(ioc_, std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        continue;
      }
      s.set_option(tcp::no_delay(true), ec);
      if (mux_)
        mux_->Open(std::move(s));
      else
        s.close(ec);  // no tunnel right now: refuse rather than hold the connection
    }
  }

  // Dials for as long as the key is not refused. attempt counts the tries since the last accepted
  // session: three failures in a row pause with 0, 1 and 2, and a session that was accepted and
  // then lost starts again at 0. The count stops at 16.
  awaitable<void> Main() {
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    mcp::GatewayOptions pauses;
    pauses.min_pause = o_.min_pause;
    pauses.max_pause = o_.max_pause;
    int attempt = 0;
    for (;;) {
      bool ready = false;
      if (target_.tls)
        ready = co_await Session<websocket::stream<WholeWrites<beast::ssl_stream<beast::tcp_stream>>>>();
      else
        ready = co_await Session<websocket::stream<WholeWrites<beast::tcp_stream>>>();
      if (refused_) {
        // Set before ioc_.stop(), which lets Run go on to its return value.
        exit_code_ = 2;
        ioc_.stop();
        co_return;
      }
      if (ready) attempt = 0;
      asio::steady_timer t(wio_, mcp::ReconnectPause(pauses, attempt, unit(rng)));
      attempt = std::min(attempt + 1, 16);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // One connection to the hub, from dialling to its loss. True when the hub accepted the tunnel.
  template <class Ws>
  awaitable<bool> Session() {
    // Errors land in ec through redirect_error and are tested step by step; a failure before the
    // hub's "ready" returns false. The link is shared because handlers posted to either loop may
    // outlast this coroutine.
    boost::system::error_code ec;
    tcp::resolver resolver(wio_);
    auto results = co_await resolver.async_resolve(target_.host, target_.port,
                                                    asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Lost("der Hub ist nicht erreichbar: " + ec.message());
    std::shared_ptr<Link<Ws>> link;
    if constexpr (std::is_same_v<Ws, websocket::stream<WholeWrites<beast::tcp_stream>>>) {
      link = std::make_shared<Link<Ws>>(wio_);
    } else {
      ssl_.emplace(asio::ssl::context::tls_client);
      ssl_->set_default_verify_paths();
      // Requires a certificate chain that leads to one of the system's trusted roots; the host
      // name is checked separately below.
      ssl_->set_verify_mode(asio::ssl::verify_peer);
      link = std::make_shared<Link<Ws>>(wio_, *ssl_);
    }
    auto& ws = link->ws;
    auto& lowest = beast::get_lowest_layer(ws);
    // One deadline of 10 seconds covers both the TCP connect and the TLS handshake.
    lowest.expires_after(std::chrono::seconds(10));
    co_await lowest.async_connect(results, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Lost("der Hub ist nicht erreichbar: " + ec.message());
    TuneSocket(lowest.socket());
    if constexpr (!std::is_same_v<Ws, websocket::stream<WholeWrites<beast::tcp_stream>>>) {
      auto& tls = ws.next_layer().next_layer();
      // Names the host in the TLS greeting, so that a server with several sites on one address can
      // pick the right certificate. It must be set before the handshake.
      SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return Lost("TLS mit dem Hub scheitert: " + ec.message());
    }
    // The WebSocket stream brings its own timeouts, set next; the deadline above would otherwise
    // cut off the running session.
    lowest.expires_never();
    websocket::stream_base::timeout to{};
    // The pings keep a quiet but living connection open, while a hub that no longer answers makes
    // the pending read fail after the idle time.
    to.handshake_timeout = std::chrono::seconds(15);
    to.idle_timeout = std::chrono::seconds(30);
    to.keep_alive_pings = true;
    ws.set_option(to);
    std::string key = o_.api_key;
    ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + key);
      req.set(beast::http::field::user_agent, "kolm");
    }));
    // 327680 bytes, which leaves room above the largest frame of 262149 bytes; a longer message
    // fails the read.
    ws.read_message_max(kMaxData + 64 * 1024);
    ws.auto_fragment(false);
    websocket::response_type res;
    std::string host = target_.host + ":" + target_.port;
    co_await ws.async_handshake(res, host, target_.path, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      int status = static_cast<int>(res.result_int());
      // Trying again with the same key would not help, so refused_ makes Main give up. Other
      // answers go through Lost and are tried again.
      if (status == 401 || status == 403) {
        refused_ = true;
        Say("der Hub hat den API-Key abgelehnt (HTTP " + std::to_string(status) + ")");
        co_return false;
      }
      co_return Lost(status ? "der Hub nimmt keinen Tunnel an (HTTP " + std::to_string(status) + ")"
                            : "der Hub nimmt keinen Tunnel an: " + ec.message());
    }

    Json hello = {{"type", expose_ ? "expose" : "connect"}};
    // After the first session the id the hub assigned is asked for again, so that an exposed
    // tunnel can keep it across reconnects. An empty id is left out of the greeting.
    std::string id = expose_ ? (assigned_id_.empty() ? o_.tunnel_id : assigned_id_) : o_.tunnel_id;
    if (!id.empty()) hello["tunnelId"] = id;
    if (expose_) {
      hello["port"] = o_.local_port;
      hello["public"] = o_.is_public;
    }
    ws.text(true);
    co_await ws.async_write(asio::buffer(DumpCompact(hello)), asio::redirect_error(use_awaitable, ec));
    beast::flat_buffer buf;
    if (!ec) co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Lost("die Verbindung zum Hub ist abgebrochen: " + ec.message());
    // With exceptions turned off, malformed text yields a discarded value, which is_object() below
    // rejects.
    Json ready = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (!ready.is_object() || ready.value("type", "") != "ready" || !ready.contains("tunnelId") ||
        !ready["tunnelId"].is_string()) {
      std::string why = ready.is_object() && ready.contains("message") && ready["message"].is_string()
                            ? ready["message"].get<std::string>()
                            : "unerwartete Antwort";
      co_return Lost("der Hub lehnt den Tunnel ab: " + why);
    }
    Announcement announcement = Announce(ready);
    // Allows the next loss to be reported again.
    said_lost_ = false;

    // The stream table lives on the local thread; this one only holds it weakly, so that it
    // (with its sockets) always ends there.
    auto wex = wio_.get_executor();
    // The false makes this the side with even stream ids. The send function is called on the local
    // thread.
    auto mux = std::make_shared<Mux>(
        ioc_.get_executor(), false,
        [link, wex](Buffer m) {
          // Masked here, on this thread, so that the link's thread only writes.
          uint32_t mask_key = 0;
          // A client must mask each frame with a fresh, unpredictable key.
          RAND_bytes(reinterpret_cast<unsigned char*>(&mask_key), sizeof mask_key);
          MaskedHead head = MaskBinary(m, mask_key);
          // The link may only be used on its own thread. Posts to that single-threaded loop run in
          // order, so frames leave in the order they were queued.
          asio::post(wex, [link, head, m = std::move(m)]() mutable { link->SendMasked(head, std::move(m)); });
        },
        [this](uint32_t stream) { OnOpen(stream); });
    std::weak_ptr<Mux> weak = mux;
    // Posted before any message is read, so mux_ is in place when the first OPEN reaches OnOpen.
    // The move hands over this thread's strong reference.
    asio::post(ioc_, [this, mux = std::move(mux), announcement = std::move(announcement)] {
      mux_ = mux;
      Tell(announcement);
    });
    for (;;) {
      Buffer msg = TakeBuffer();
      co_await ws.async_read(msg, asio::redirect_error(use_awaitable, ec));
      if (ec || link->broken) break;
      if (ws.got_text()) continue;  // control messages of later versions
      // The buffer moves to the local thread, where the stream table must be used. If the table is
      // already gone, the message is dropped.
      asio::post(ioc_, [weak, link, wex, m = std::move(msg)]() mutable {
        auto live = weak.lock();
        if (!live || live->OnMessage(std::move(m))) return;
        // A protocol violation: the link goes, and with it this session.
        asio::post(wex, [link] {
          boost::system::error_code ignored;
          beast::get_lowest_layer(link->ws).socket().close(ignored);
        });
      });
    }
    // Queued behind the messages already posted, so data received before the loss is handled
    // first. The comparison keeps this from clearing a mux_ that belongs to another session.
    asio::post(ioc_, [this, weak] {
      auto live = weak.lock();
      if (!live) return;
      live->CloseAll();
      if (mux_ == live) mux_.reset();
    });
    link->broken = true;
    beast::get_lowest_layer(ws).socket().close(ec);
    Lost("die Verbindung zum Hub ist abgebrochen");
    // True although the connection is lost: the hub had accepted it, so Main starts its pauses
    // from the beginning.
    co_return true;
  }

  struct Announcement {
    std::string url_line;  // empty when the address did not change
    std::string message;
  };
  // Updates the link's state on the link's thread; what it says is said once the stream table is
  // in place, so that nobody is told of a tunnel that would still turn a connection away.
  Announcement Announce(const Json& ready) {
    // The address line is filled only when the url differs from the one last printed, so a
    // reconnect with the same url does not repeat it. The long message appears once, later
    // sessions get the short one.
    Announcement a;
    assigned_id_ = ready["tunnelId"].get<std::string>();
    std::string url = ready.value("url", "");
    if (expose_ && !url.empty() && url != printed_url_) {
      a.url_line = url;
      printed_url_ = url;
    }
    if (!announced_) {
      if (expose_)
        a.message = "Tunnel " + assigned_id_ + " leitet an 127.0.0.1:" + std::to_string(o_.local_port) +
                    (o_.is_public ? " (öffentlich)" : " (privat)");
      else
        a.message = "Tunnel " + assigned_id_ + " ist offen auf " + o_.listen;
      announced_ = true;
    } else {
      a.message = "wieder mit dem Hub verbunden";
    }
    return a;
  }

  void Tell(const Announcement& a) {
    if (!a.url_line.empty()) {
      // The line the app reads the public address from.
      std::printf("%s\n", a.url_line.c_str());
      // Output to a pipe is buffered, so without the flush a reading program would not see the
      // address in time.
      std::fflush(stdout);
    }
    Say(a.message);
  }

  // Called by the mux on the local thread when the peer opens a stream; ends in Attach, or in
  // Reset if the local port does not accept.
  void OnOpen(uint32_t stream) {
    auto mux = mux_;
    if (!mux) return;
    if (!expose_) return mux->Reset(stream);  // only the exposing side accepts streams
    // Shared so that the socket lives until the connect handler has run. The mux is held weakly,
    // so a session that ends meanwhile is not kept alive and the new socket is simply closed.
    auto sock = std::make_shared<tcp::socket>(ioc_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), o_.local_port);
    std::weak_ptr<Mux> weak = mux;
    sock->async_connect(ep, [weak, sock, stream](boost::system::error_code ec) {
      auto m = weak.lock();
      if (!m) return;
      if (ec) return m->Reset(stream);
      m->Attach(stream, std::move(*sock));
    });
  }

  // Speaks once per outage: further failed attempts stay silent until a session succeeds. The
  // constant false lets callers return it directly as the result of a failed session.
  bool Lost(const std::string& why) {
    if (!said_lost_) Say(why + "; neuer Versuch folgt");
    said_lost_ = true;
    return false;
  }

  TunnelOptions o_;
  bool expose_;
  tool::StopToken& stop_;
  // Declared first so that it ends last: the local side's handlers still hold links.
  asio::io_context wio_{1};
  asio::io_context ioc_{1};
  std::optional<asio::ssl::context> ssl_;
  std::optional<tcp::acceptor> acceptor_;
  // Written in Run before the link's thread starts and only read afterwards.
  HubTarget target_;
  // Used on the local thread only; empty while there is no tunnel.
  std::shared_ptr<Mux> mux_;
  // These strings and the flags below belong to the link's thread and therefore need no lock.
  std::string assigned_id_, printed_url_;
  bool refused_ = false, announced_ = false, said_lost_ = false;
  int exit_code_ = 0;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns "" for a part that is absent as well as for an error. curl allocates the text, so it is
// copied and then released with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

Result<HubTarget> ParseHubUrl(const std::string& hub_url, const std::string& path) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, hub_url.c_str(), 0) != CURLUE_OK)
    return Error("die Hub-Adresse ist ungültig");
  HubTarget t;
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return Error("die Hub-Adresse muss mit http:// oder https:// beginnen");
  t.tls = scheme == "https";
  t.host = UrlPart(u.get(), CURLUPART_HOST);
  // curl returns an IPv6 host in brackets, which the resolver does not take: "[::1]" becomes
  // "::1".
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  // The flag supplies the scheme's port when the address names none: 443 for https, 80 for http.
  t.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.path = std::string(WithoutTrailingSlashes(UrlPart(u.get(), CURLUPART_PATH))) + path;
  if (t.host.empty()) return Error("die Hub-Adresse nennt keinen Rechner");
  return t;
}

Result<std::pair<std::string, uint16_t>> ParseListen(const std::string& listen) {
  std::string host = "127.0.0.1", port = listen;
  if (auto colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    // Run accepts numeric addresses only, so this one name is translated here.
    if (host == "localhost") host = "127.0.0.1";
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // *end rejects trailing characters as in "80x". The range check excludes 0 and makes the cast to
  // 16 bits lossless.
  if (port.empty() || *end || p < 1 || p > 65535) return Error("die Lauschadresse " + listen + " ist ungültig");
  return std::make_pair(host, static_cast<uint16_t>(p));
}

int RunExpose(const TunnelOptions& options, tool::StopToken& stop) { return Client(options, true, stop).Run(); }
int RunConnect(const TunnelOptions& options, tool::StopToken& stop) { return Client(options, false, stop).Run(); }

}  // namespace kolm::tunnel
