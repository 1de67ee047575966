/*
 * Carries many TCP connections over one message link. Bytes read from a local socket leave through
 * send_ as DATA frames, and frames given to OnMessage are queued and written to the stream's
 * socket. Credit limits each direction: a reader stops when send_credit is used up, and a WINDOW
 * frame restores it once the other side has written the data out. Nothing here locks, so calls and
 * socket handlers must not overlap.
 */
#include "tool/tunnel/mux.h"

#include <limits>

namespace kolm::tunnel {

namespace asio = boost::asio;

namespace {

// asio's transfer_all hands the socket at most 64 KiB per call; a DATA frame should go out in one
// system call whenever the send buffer takes it.
size_t AsMuchAsFits(const boost::system::error_code& ec, size_t) {
  // Only an error stops the transfer early; otherwise async_write continues until the whole buffer
  // is gone.
  return ec ? 0 : std::numeric_limits<size_t>::max();
}

}  // namespace

void TuneSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
}

// One side must use odd ids and the other even, so both can open streams at the same time without
// a clash. Steps of 2 keep the parity: 1, 3, 5 or 2, 4, 6.
Mux::Mux(asio::any_io_executor ex, bool odd_ids, SendFn send, OpenFn on_open)
    : ex_(std::move(ex)), send_(std::move(send)), on_open_(std::move(on_open)), next_id_(odd_ids ? 1 : 2) {}

bool Mux::OnMessage(std::string_view message) {
  Buffer b = TakeBuffer();
  b.commit(asio::buffer_copy(b.prepare(message.size()), asio::buffer(message)));
  return OnMessage(std::move(b));
}

// False means the peer broke the protocol. Frames other than OPEN for an unknown stream are
// accepted and ignored, since they may have been on their way when it was dropped.
bool Mux::OnMessage(Buffer message) {
  auto f = DecodeFrame(View(message));
  if (!f) return false;
  auto it = streams_.find(f->stream);
  StreamPtr s = it == streams_.end() ? nullptr : it->second;
  switch (f->type) {
    case FrameType::kOpen: {
      // Only the other side's ids may be opened by the peer.
      if (s || (f->stream % 2) == (next_id_ % 2) || f->stream == 0) return false;
      auto st = std::make_shared<Stream>();
      st->id = f->stream;
      // Registered before the callback, so that the callback can already call Attach or Reset with
      // this id.
      streams_[f->stream] = st;
      if (on_open_) on_open_(f->stream);
      return true;
    }
    case FrameType::kData:
      if (!s) return true;  // a stream we just reset: late data is fine
      // The peer must not send more than its credit, nor anything after END.
      if (f->payload.size() > s->recv_left || s->peer_done) return false;
      s->recv_left -= static_cast<uint32_t>(f->payload.size());
      if (f->payload.empty()) return true;
      s->to_local.push_back(std::move(message));  // the payload follows the header
      StartWrite(s);
      return true;
    case FrameType::kWindow: {
      if (!s) return true;
      // Added in 64 bits, because a 32-bit sum could wrap to a small number and pass the check.
      uint64_t credit = static_cast<uint64_t>(s->send_credit) + WindowIncrement(*f);
      if (credit > (1ull << 31)) return false;
      s->send_credit = static_cast<uint32_t>(credit);
      StartRead(s);
      return true;
    }
    case FrameType::kEnd:
      if (!s) return true;
      // Data queued earlier still has to go out, so StartWrite shuts the socket's sending side
      // only when the queue is empty.
      s->peer_done = true;
      StartWrite(s);
      MaybeFinish(s);
      return true;
    case FrameType::kReset:
      // A reset is not answered with another one.
      if (s) Drop(s, false);
      return true;
  }
  return false;
}

uint32_t Mux::Open(tcp::socket socket) {
  uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->socket = std::make_unique<tcp::socket>(std::move(socket));
  TuneSocket(*s->socket);
  streams_[id] = s;
  send_(FrameBuffer(FrameType::kOpen, id));
  StartRead(s);
  return id;
}

// Data, credit or END may have arrived before the socket did; the three calls at the end catch up
// on them. If the stream was reset meanwhile, the new socket is just closed.
void Mux::Attach(uint32_t stream, tcp::socket socket) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  auto& s = it->second;
  s->socket = std::make_unique<tcp::socket>(std::move(socket));
  TuneSocket(*s->socket);
  StartRead(s);
  StartWrite(s);
  MaybeFinish(s);
}

void Mux::Reset(uint32_t stream) {
  auto it = streams_.find(stream);
  if (it != streams_.end()) Drop(it->second, true);
}

void Mux::CloseAll() {
  // With the map emptied first, handlers of the aborted operations no longer find their stream and
  // return without sending a reset.
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : all)
    if (s->socket) {
      boost::system::error_code ec;
      s->socket->close(ec);
    }
}

void Mux::StartRead(const StreamPtr& s) {
  // At most one read per stream is pending. With no credit none starts, so the local sender is
  // slowed by its own TCP window until a WINDOW frame calls this again.
  if (!s->socket || s->reading || s->local_done || s->send_credit == 0) return;
  s->reading = true;
  if (s->buf.capacity() == 0) s->buf = TakeBuffer();
  s->buf.clear();
  // With 1000 bytes of credit the read takes at most 1000, so the subtraction below cannot go
  // under zero.
  auto room = s->buf.prepare(kHeaderBytes + std::min<size_t>(kMaxData, s->send_credit));
  // The pending handler does not keep the Mux alive, but it holds the stream and with it the
  // buffer being filled.
  std::weak_ptr<Mux> weak = shared_from_this();
  s->socket->async_read_some(room + kHeaderBytes, [weak, s, room](boost::system::error_code ec, size_t n) {
    auto self = weak.lock();
    if (!self) return;
    s->reading = false;
    auto it = self->streams_.find(s->id);
    if (it == self->streams_.end() || it->second != s) return;
    // End of input closes only this direction; data from the peer still flows to the socket.
    if (ec == asio::error::eof) {
      s->local_done = true;
      self->send_(FrameBuffer(FrameType::kEnd, s->id));
      self->MaybeFinish(s);
      return;
    }
    if (ec) return self->Drop(s, true);
    s->send_credit -= static_cast<uint32_t>(n);
    // The payload is already in place behind the header: the frame goes out as it is.
    PutHeader(static_cast<char*>(room.data()), FrameType::kData, s->id);
    s->buf.commit(kHeaderBytes + n);
    // The filled buffer goes to the sender, and the next read gets another from the pool.
    self->send_(std::exchange(s->buf, TakeBuffer()));
    self->StartRead(s);
  });
}

void Mux::StartWrite(const StreamPtr& s) {
  // One write at a time keeps the bytes in order. The front buffer stays in the queue until its
  // write is done, because asio still reads from it.
  if (!s->socket || s->writing) return;
  if (s->to_local.empty()) {
    if (s->peer_done && !s->shut_local) {
      s->shut_local = true;
      boost::system::error_code ec;
      s->socket->shutdown(tcp::socket::shutdown_send, ec);
    }
    return;
  }
  s->writing = true;
  std::weak_ptr<Mux> weak = shared_from_this();
  asio::async_write(*s->socket, s->to_local.front().data() + kHeaderBytes, AsMuchAsFits,
                    [weak, s](boost::system::error_code ec, size_t n) {
                      auto self = weak.lock();
                      if (!self) return;
                      s->writing = false;
                      auto it = self->streams_.find(s->id);
                      if (it == self->streams_.end() || it->second != s) return;
                      if (ec) return self->Drop(s, true);
                      GiveBack(std::move(s->to_local.front()));
                      s->to_local.pop_front();
                      // Room again for what was written: the peer may send that much more.
                      s->recv_left += static_cast<uint32_t>(n);
                      char inc[4];
                      // Credit goes back only after the local write, so a slow reader holds up the
                      // peer instead of filling memory. 65536 is sent as 00 01 00 00.
                      for (int i = 0; i < 4; ++i) inc[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
                      self->send_(FrameBuffer(FrameType::kWindow, s->id, std::string_view(inc, 4)));
                      self->StartWrite(s);
                      self->MaybeFinish(s);
                    });
}

void Mux::MaybeFinish(const StreamPtr& s) {
  // A stream ends normally only when both sides are finished and all received data is written;
  // until then it stays registered.
  if (!s->local_done || !s->peer_done || !s->to_local.empty() || s->writing || !s->socket) return;
  boost::system::error_code ec;
  s->socket->shutdown(tcp::socket::shutdown_both, ec);
  s->socket->close(ec);
  streams_.erase(s->id);
}

// Ends the stream at once: data still queued for the socket is discarded.
void Mux::Drop(const StreamPtr& s, bool send_reset) {
  if (send_reset) send_(FrameBuffer(FrameType::kReset, s->id));
  if (s->socket) {
    boost::system::error_code ec;
    s->socket->close(ec);
  }
  streams_.erase(s->id);
}

}  // namespace kolm::tunnel
