// Many TCP connections over one tunnel connection: streams with their own flow-control windows.
// Runs on one single-threaded executor; every method must be called on it.
#pragma once

#include <utility>

#include <boost/asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tool/tunnel/frame.h"

namespace kolm::tunnel {

// Sockets on the bulk path: no Nagle delay, and a send buffer that takes a whole DATA frame
// so that a write rarely has to wait for the reactor (the kernel caps it at wmem_max).
void TuneSocket(boost::asio::ip::tcp::socket& s);

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  using tcp = boost::asio::ip::tcp;
  // Queues one binary message on the tunnel connection.
  using SendFn = std::function<void(Buffer message)>;
  // The peer opened a stream: connect something and Attach it, or Reset the stream.
  using OpenFn = std::function<void(uint32_t stream)>;

  // odd_ids: the side that opens streams with odd ids (the hub); the other side uses even ones.
  Mux(boost::asio::any_io_executor ex, bool odd_ids, SendFn send, OpenFn on_open);

  // One binary message from the peer. False on a protocol violation (the caller drops the link).
  bool OnMessage(Buffer message);
  bool OnMessage(std::string_view message);  // copies
  // Opens a stream from this side for a connection accepted here.
  uint32_t Open(tcp::socket socket);
  // Gives the stream the peer opened its local connection.
  void Attach(uint32_t stream, tcp::socket socket);
  void Reset(uint32_t stream);
  // The tunnel connection is gone: every stream ends.
  void CloseAll();
  size_t streams() const { return streams_.size(); }

 private:
  struct Stream {
    uint32_t id;
    std::unique_ptr<tcp::socket> socket;  // empty until attached
    uint32_t send_credit = kInitialWindow;  // what we may still send to the peer
    uint32_t recv_left = kInitialWindow;    // what the peer may still send us
    std::deque<Buffer> to_local;             // DATA frames from the peer, not yet written
    bool reading = false, writing = false;
    bool local_done = false;  // local side sent EOF, END went out
    bool peer_done = false;   // END received
    bool shut_local = false;
    Buffer buf;                              // the DATA frame being read into
  };
  using StreamPtr = std::shared_ptr<Stream>;

  void StartRead(const StreamPtr& s);
  void StartWrite(const StreamPtr& s);
  void MaybeFinish(const StreamPtr& s);
  void Drop(const StreamPtr& s, bool send_reset);

  boost::asio::any_io_executor ex_;
  SendFn send_;
  OpenFn on_open_;
  uint32_t next_id_;
  std::map<uint32_t, StreamPtr> streams_;
};

}  // namespace kolm::tunnel
