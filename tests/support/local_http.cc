/*
 * Answers HTTP requests on a loopback port with Asio coroutines: Accept starts a Serve for each
 * connection, and Serve reads a request, calls the handler and writes its result until the
 * connection ends. One thread runs them all, so handler calls never overlap and a slow one holds
 * up every connection.
 */
#include "tests/support/local_http.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kolm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LocalHttp::Impl {
  asio::io_context ioc{1};
  // Port 0 lets the system choose a free one, which the constructor reads back.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Handler handler;

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, Serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    // Kept across requests, as a read may already bring in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 268435456 bytes; a longer body fails the read and ends the connection.
      parser.body_limit(256 << 20);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      http::response<http::string_body> res(http::status::ok, req.version());
      res.body() = handler(std::string(req.method_string()), std::string(req.target()), req.body());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
};

LocalHttp::LocalHttp(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

LocalHttp::~LocalHttp() {
  // The loop must have ended before impl_ goes, as the coroutines use its members.
  asio::post(impl_->ioc, [this] { impl_->ioc.stop(); });
  thread_.join();
}

}  // namespace kolm::testing
