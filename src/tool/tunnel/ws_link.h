// One WebSocket carrying tunnel messages, with its queue of outgoing messages. Pending writes
// keep it alive; after an error it drops everything still queued.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "tool/tunnel/frame.h"

namespace kolm::tunnel {

template <class Ws>
struct WsLink : std::enable_shared_from_this<WsLink<Ws>> {
  template <class... A>
  explicit WsLink(A&&... a) : ws(std::forward<A>(a)...) {}

  Ws ws;
  std::deque<std::pair<Buffer, bool>> queue;  // message, is text
  bool writing = false;
  bool broken = false;

  void Send(Buffer m, bool text) {
    if (broken) return;
    queue.emplace_back(std::move(m), text);
    if (!writing) Next();
  }
  void Send(const std::string& m, bool text) {
    Buffer b;
    b.commit(boost::asio::buffer_copy(b.prepare(m.size()), boost::asio::buffer(m)));
    Send(std::move(b), text);
  }

 private:
  void Next() {
    if (queue.empty() || broken) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(queue.front().second);
    auto self = this->shared_from_this();
    ws.async_write(queue.front().first.data(), [self](boost::beast::error_code ec, size_t) {
      if (ec) {
        self->broken = true;
        self->queue.clear();
        self->writing = false;
        return;
      }
      GiveBack(std::move(self->queue.front().first));
      self->queue.pop_front();
      self->Next();
    });
  }
};

}  // namespace kolm::tunnel
