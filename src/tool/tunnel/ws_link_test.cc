/*
 * Checks masked messages on their way through the link, and the heads and bytes that masking
 * yields. The first test runs a client and a server as two coroutines on one io_context over
 * loopback TCP. They share the counters and the error string without a lock, because one thread
 * runs both. The client derives each payload from the message index, so the server can recompute
 * it. The second test needs no socket and compares with fixed values.
 */
#include "tool/tunnel/ws_link.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace kolm::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// The sum wraps at 256: message 2 at offset 250 gives 62 + 250 = 312, so 56. Neighbouring offsets
// and messages differ, so shifted or swapped data shows.
unsigned char PatternByte(int message, size_t at) { return static_cast<unsigned char>(message * 31 + at); }

// The hub pings while large masked frames are on their way: beast's pongs go between them,
// never inside one, and every frame arrives unmasked and whole at a standard server.
TEST(WholeWrites, PongsNeverSplitAMaskedFrame) {
  constexpr int kMessages = 48;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  using Client = websocket::stream<WholeWrites<beast::tcp_stream>>;
  auto link = std::make_shared<WsLink<Client>>(io);
  int received = 0, pongs = 0;
  std::string server_error;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(use_awaitable));
    co_await ws.async_accept(use_awaitable);
    ws.read_message_max(1 << 20);
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    for (int i = 0; i < kMessages; ++i) {
      co_await ws.async_ping({}, use_awaitable);
      beast::flat_buffer b;
      co_await ws.async_read(b, use_awaitable);
      std::string_view v = View(b);
      if (v.size() != 200000 + static_cast<size_t>(i)) co_return void(server_error = "wrong size");
      for (size_t at = 0; at < v.size(); ++at)
        if (static_cast<unsigned char>(v[at]) != PatternByte(i, at)) co_return void(server_error = "wrong byte");
      ++received;
    }
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
  }, [&](std::exception_ptr e) {
    // A plain co_return also lands here, with a null pointer, and keeps the text already in
    // server_error.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      server_error = ex.what();
    }
  });

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(link->ws).async_connect(acceptor.local_endpoint(), use_awaitable);
    co_await link->ws.async_handshake("127.0.0.1", "/", use_awaitable);
    // Nothing in this loop suspends, so all 48 messages are queued before any write can complete.
    for (int i = 0; i < kMessages; ++i) {
      Buffer m;
      size_t n = 200000 + static_cast<size_t>(i);
      auto* p = static_cast<unsigned char*>(m.prepare(n).data());
      for (size_t at = 0; at < n; ++at) p[at] = PatternByte(i, at);
      m.commit(n);
      MaskedHead head = MaskBinary(m, 0x9e3779b9u * static_cast<uint32_t>(i + 1));
      link->SendMasked(head, std::move(m));
    }
    // Reading is what answers the pings; it ends with the server's close.
    beast::flat_buffer b;
    boost::system::error_code ec;
    co_await link->ws.async_read(b, asio::redirect_error(use_awaitable, ec));
  }, asio::detached);

  // Returns early once no work is left; a stall ends at the limit and shows in the received count.
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(server_error, "");
  EXPECT_EQ(received, kMessages);
  // Pongs went out between the frames; those queued behind the last ones reach only the close.
  EXPECT_GT(pongs, 0);
}

TEST(MaskBinary, HeadsForEveryLengthForm) {
  // The sizes sit on both sides of each switch in length form: 125 fits the second byte, 126 takes
  // two more bytes, 65536 takes eight.
  struct Case {
    size_t size;
    std::vector<unsigned char> head;
  } cases[] = {
      {0, {0x82, 0x80, 1, 2, 3, 4}},
      {125, {0x82, 0x80 | 125, 1, 2, 3, 4}},
      {126, {0x82, 0x80 | 126, 0, 126, 1, 2, 3, 4}},
      {65535, {0x82, 0x80 | 126, 0xff, 0xff, 1, 2, 3, 4}},
      {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    Buffer m;
    std::string bytes(c.size, '\xf0');
    m.commit(asio::buffer_copy(m.prepare(c.size), asio::buffer(bytes)));
    MaskedHead h = MaskBinary(m, 0x01020304);
    EXPECT_EQ(std::vector<unsigned char>(h.bytes.begin(), h.bytes.begin() + h.size), c.head) << c.size;
    std::string_view v = View(m);
    // Masking works in place and uses the key's high byte first: offset 5 has 5 % 4 = 1, so 0xf0 ^
    // 2 = 0xf2.
    for (size_t at = 0; at < v.size(); ++at)
      ASSERT_EQ(static_cast<unsigned char>(v[at]), 0xf0 ^ (1 + at % 4)) << c.size << " at " << at;
  }
}

}  // namespace
}  // namespace kolm::tunnel
