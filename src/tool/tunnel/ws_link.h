// One WebSocket carrying tunnel messages, with its queue of outgoing messages. Pending writes
// keep it alive; after an error it drops everything still queued.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "tool/tunnel/frame.h"

namespace kolm::tunnel {

// A stream below the WebSocket that writes everything whole and in turn: beast's own frames
// (pongs, pings, the close) and frames written past beast with WriteWhole never mix. Each of
// beast's control frames comes in one write call; a message beast writes itself may take several,
// so it must go before any message written past it (the hello does).
template <class Lower>
class WholeWrites {
 public:
  using next_layer_type = Lower;
  using executor_type = typename Lower::executor_type;

  template <class... A>
  explicit WholeWrites(A&&... a) : next_(std::forward<A>(a)...) {}

  Lower& next_layer() { return next_; }
  const Lower& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) { WriteWhole(buffers, std::move(handler)); },
        token, b);
  }

  // The buffers stay valid until the handler runs; it runs on the stream's executor.
  template <class Buffers, class Handler>
  void WriteWhole(const Buffers& buffers, Handler handler) {
    auto job = std::make_unique<Job<Buffers, Handler>>(this, buffers, std::move(handler));
    if (busy_) return waiting_.push_back(std::move(job));
    busy_ = true;
    job->Start(std::move(job));
  }

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void Start(std::unique_ptr<JobBase> self) = 0;
  };
  template <class Buffers, class Handler>
  struct Job : JobBase {
    Job(WholeWrites* o, const Buffers& b, Handler h) : owner(o), buffers(b), handler(std::move(h)) {}
    void Start(std::unique_ptr<JobBase> self) override {
      // As much per call as the socket takes: transfer_all would hand it 64 KiB at a time.
      auto as_much_as_fits = [](const boost::beast::error_code& ec, size_t) -> size_t {
        return ec ? 0 : size_t{1} << 30;
      };
      boost::asio::async_write(owner->next_, buffers, as_much_as_fits,
                               [self = std::move(self), this](boost::beast::error_code ec, size_t n) mutable {
                                 // The handler keeps the stream alive; once it has run, the stream
                                 // may be gone, so the next write starts before.
                                 WholeWrites* o = owner;
                                 Handler h = std::move(handler);
                                 auto ex = boost::asio::get_associated_executor(h, o->get_executor());
                                 self.reset();
                                 o->StartWaiting();
                                 boost::asio::dispatch(ex, boost::beast::bind_front_handler(std::move(h), ec, n));
                               });
    }
    WholeWrites* owner;
    Buffers buffers;
    Handler handler;
  };

  void StartWaiting() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto job = std::move(waiting_.front());
    waiting_.pop_front();
    JobBase* j = job.get();
    j->Start(std::move(job));
  }

  Lower next_;
  bool busy_ = false;
  std::deque<std::unique_ptr<JobBase>> waiting_;
};

template <class Lower>
void teardown(boost::beast::role_type role, WholeWrites<Lower>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Lower, class Handler>
void async_teardown(boost::beast::role_type role, WholeWrites<Lower>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Ws>
struct WsLink : std::enable_shared_from_this<WsLink<Ws>> {
  template <class... A>
  explicit WsLink(A&&... a) : ws(std::forward<A>(a)...) {}

  Ws ws;
  struct Outgoing {
    Buffer message;
    bool text = false;
    MaskedHead head;  // set: the message is masked already and written past beast
  };
  std::deque<Outgoing> queue;
  bool writing = false;
  bool broken = false;

  void Send(Buffer m, bool text) {
    if (broken) return;
    queue.push_back({std::move(m), text, {}});
    if (!writing) Next();
  }
  // A message MaskBinary framed; needs WholeWrites below the WebSocket.
  void SendMasked(MaskedHead head, Buffer m) {
    if (broken) return;
    queue.push_back({std::move(m), false, head});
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
    auto self = this->shared_from_this();
    auto done = [self](boost::beast::error_code ec, size_t) {
      if (ec) {
        self->broken = true;
        self->queue.clear();
        self->writing = false;
        return;
      }
      GiveBack(std::move(self->queue.front().message));
      self->queue.pop_front();
      self->Next();
    };
    Outgoing& out = queue.front();
    if (out.head.size) {
      if constexpr (requires { ws.next_layer().WriteWhole(boost::asio::const_buffer(), done); }) {
        std::array<boost::asio::const_buffer, 2> frame{
            boost::asio::const_buffer(out.head.bytes.data(), out.head.size), out.message.data()};
        ws.next_layer().WriteWhole(frame, std::move(done));
        return;
      }
    }
    ws.text(out.text);
    ws.async_write(out.message.data(), std::move(done));
  }
};

}  // namespace kolm::tunnel
