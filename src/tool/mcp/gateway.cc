/*
 * Keeps one event-stream GET open to the hub and sends outgoing messages as POSTs from a second
 * thread. RunGateway runs the stream on the calling thread; once its headers report 200, Register
 * queues hub/register, and events pass through the SSE parser to McpServer::Handle. Answers go
 * through Link::Enqueue into the outbox, which Poster empties in order. Link holds what both
 * threads share: the session id, the outbox and the flags by which a POST can end the stream. The
 * loop reconnects until a stop or a refused key; then the server is ended before the outbox closes
 * and the poster is joined.
 */
#include "tool/mcp/gateway.h"

#include <curl/curl.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "tool/mcp/sse.h"

namespace kolm::mcp {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What the stream and every POST share: the session id, the queue of outgoing messages and the
// flags that end a connection. Shared with the tool calls, which may answer after RunGateway.
struct Link {
  GatewayOptions opt;
  // Guards session, outbox, closing and register_id; the atomics below are read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::string session;
  std::deque<std::pair<std::string, std::string>> outbox;  // body, id of the answered request
  // Once set, later messages are dropped and the poster leaves when the outbox is empty.
  bool closing = false;
  // Final for RunGateway, while drop_stream ends only the current stream and is cleared before the
  // next.
  std::atomic<bool> refused{false};
  std::atomic<long> refused_status{0};
  std::atomic<bool> drop_stream{false};
  std::atomic<bool> registered{false};
  // Not cleared on a reconnect, so the ready line is said once per RunGateway.
  std::atomic<bool> said_ready{false};
  // The id of the latest hub/register; the response handler ignores answers to other ids.
  std::string register_id;

  std::string Session() {
    std::lock_guard<std::mutex> lk(mu);
    return session;
  }
  void SetSession(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    session = std::move(s);
  }
  void Enqueue(std::string body, std::string request_id) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return;
      outbox.emplace_back(std::move(body), std::move(request_id));
    }
    cv.notify_all();
  }
};

// A received header line: the session id, if it is one.
void TakeSessionHeader(Link& link, std::string_view line) {
  constexpr std::string_view kName = "mcp-session-id:";
  // HTTP header names ignore case, so the name is compared in lower case. An empty value is
  // skipped and cannot clear a session.
  if (line.size() <= kName.size() || ToLowerAscii(line.substr(0, kName.size())) != kName) return;
  std::string value = Trim(line.substr(kName.size()));
  if (!value.empty()) link.SetSession(value);
}

// libcurl does not copy the list, so the caller must keep it until the transfer has ended.
SlistPtr Headers(Link& link, bool stream, const std::string& request_id) {
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Authorization: Bearer " + link.opt.api_key).c_str());
  h = curl_slist_append(h, stream ? "Accept: text/event-stream" : "Accept: application/json, text/event-stream");
  if (!stream) h = curl_slist_append(h, "Content-Type: application/json");
  std::string session = link.Session();
  if (!session.empty()) h = curl_slist_append(h, ("Mcp-Session-Id: " + session).c_str());
  if (!request_id.empty()) h = curl_slist_append(h, ("Mcp-Request-Id: " + request_id).c_str());
  return SlistPtr(h);
}

size_t HeaderToLink(char* data, size_t size, size_t n, void* user) {
  TakeSessionHeader(*static_cast<Link*>(user), std::string_view(data, size * n));
  return size * n;
}

// Past 1 MiB the text stops growing, but all bytes are still reported as taken; a smaller count
// would abort the transfer and lose the status. The size is tested before appending, so the last
// chunk may go over the limit.
size_t AppendCapped(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() < (1 << 20)) s->append(data, size * n);
  return size * n;
}

// The status is stored before the flag, so whoever sees refused also finds its status. drop_stream
// makes StreamProgress abort the GET when the refusal came on a POST.
void Refuse(Link& link, long status) {
  link.refused_status = status;
  link.refused = true;
  link.drop_stream = true;
}

// One POST; returns the HTTP status (0 when the hub was not reached). The handle is the
// poster's own and is reused, so its connection to the hub stays open between messages.
long Post(Link& link, CURL* handle, const std::string& body, const std::string& request_id, std::string* answer) {
  if (!handle) return 0;
  // Clears the options of the message before, which point to locals that are gone; live
  // connections survive a reset.
  curl_easy_reset(handle);
  struct Borrowed {
    CURL* h;
    CURL* get() const { return h; }
  } c{handle};
  std::string url = link.opt.hub_url + link.opt.path;
  SlistPtr headers = Headers(link, false, request_id);
  std::string sink;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl reads the body in place, so it must outlive the transfer. The explicit size keeps a
  // zero byte from ending it.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, HeaderToLink);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &link);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, AppendCapped);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, answer ? answer : &sink);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 30000L);
  // Transfers run on two threads here, so libcurl must not use signals for its time-outs.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c.get()) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) Refuse(link, status);
  if (status == 404 && !link.Session().empty()) {
    // The hub no longer knows the session (it restarted): start a new one.
    link.SetSession("");
    // The open stream belongs to the lost session; ending it makes RunGateway connect and register
    // anew.
    link.drop_stream = true;
  }
  return status;
}

// A message in a POST answer (JSON, or an event stream of JSON): the hub's reply to a request
// of ours may come either way.
void ReadPostAnswer(const std::string& answer, McpServer& server) {
  // Lets only responses through. Parsing without exceptions gives a discarded value for bad JSON,
  // which is no object and falls out here too. The send function can be empty because the server
  // never answers a response.
  auto handle = [&](const std::string& text) {
    Json m = Json::parse(text, nullptr, false);
    if (m.is_object() && !m.contains("method") && (m.contains("result") || m.contains("error")))
      server.Handle(text, [](const std::string&, const std::string&) {});
  };
  std::string_view t = TrimView(answer);
  if (t.empty()) return;
  if (t.front() == '{') return handle(std::string(t));
  SseParser p(4 << 20, [&](const std::string& data, bool) { handle(data); });
  p.Feed(answer);
  // A blank line ends an event; this one completes a last event that the answer left open.
  p.Feed("\n\n");
}

void Poster(std::shared_ptr<Link> link, McpServer* server) {
  CurlPtr handle(curl_easy_init());
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock<std::mutex> lk(link->mu);
      link->cv.wait(lk, [&] { return link->closing || !link->outbox.empty(); });
      // Woken with an empty outbox means closing.
      if (link->outbox.empty()) return;
      item = std::move(link->outbox.front());
      link->outbox.pop_front();
    }
    std::string answer;
    // Sent without the lock, so that tools can queue messages while a transfer takes up to 30 s.
    // Only a 2xx answer is read.
    long status = Post(*link, handle.get(), item.first, item.second, &answer);
    if (status >= 200 && status < 300) ReadPostAnswer(answer, *server);
  }
}

struct StreamState {
  Link* link;
  McpServer* server;
  tool::StopToken* stop;
  SendFn send;
  SseParser parser;
  // The session as it was before this GET; if it differs once the headers are in, the hub has
  // begun a new one.
  std::string session_before;
  // Points to a counter outside the reconnect loop, so ids never repeat: kolm-register-1, then
  // kolm-register-2 on the next stream.
  int* register_count;
  long status = 0;
  bool headers_done = false;
  std::string error_body;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The stream is open: announce this server. The answer comes back in the POST's reply or on the
// stream, and the response handler marks the link registered.
void Register(StreamState& st) {
  Link& link = *st.link;
  // A new session may use request ids again; without the reset the server would take them for
  // repeats and leave them unanswered.
  if (link.Session() != st.session_before) st.server->ResetSession();
  std::string id = "kolm-register-" + std::to_string(++*st.register_count);
  {
    // Set before the request is queued, since the poster may have the answer before this function
    // returns.
    std::lock_guard<std::mutex> lk(link.mu);
    link.register_id = id;
  }
  const GatewayOptions& o = link.opt;
  link.Enqueue(
      RequestMessage(id, "hub/register", {{"name", o.name}, {"serverKey", o.server_key}, {"mcp", true}}), "");
}

// Gets one header line per call and acts at the blank line that ends the block, when the session
// header has been taken wherever it stood.
size_t StreamHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    // A transfer can bring several header blocks, such as an interim 100; every status line starts
    // over.
    st->status = 0;
    st->headers_done = false;
    // In "HTTP/1.1 200 OK" the first space is at 8 and the three characters after it give 200.
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      st->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  }
  TakeSessionHeader(*st->link, line);
  if (TrimView(line).empty() && st->status != 100 && !st->headers_done) {
    st->headers_done = true;
    if (st->status == 401 || st->status == 403) {
      Refuse(*st->link, st->status);
      // A count other than the one passed in makes libcurl abort the transfer.
      return 0;
    }
    // The hub forgot the session: the next GET goes out without one.
    if (st->status == 404 && !st->link->Session().empty()) st->link->SetSession("");
    if (st->status == 200) Register(*st);
  }
  return size * n;
}

size_t StreamBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (st->status != 200) {
    if (st->error_body.size() < 300) st->error_body.append(data, size * n);
    return size * n;
  }
  st->parser.Feed(std::string_view(data, size * n));
  return size * n;
}

// libcurl calls this regularly even while no data flows, so flags set on other threads end a
// silent stream too. Nonzero aborts the transfer.
int StreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  if (st->stop->requested() || st->link->drop_stream) return 1;
  // Limits only the wait for the headers; an open stream may stay quiet for as long as it likes.
  if (!st->headers_done && std::chrono::steady_clock::now() - st->started > st->link->opt.open_timeout)
    return 1;
  return 0;
}

void Say(const std::string& line) {
  std::fprintf(stderr, "kolm: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

std::chrono::milliseconds ReconnectPause(const GatewayOptions& o, int attempt, double random01) {
  double ms = static_cast<double>(o.min_pause.count());
  // With the default pauses attempt 3 gives 8000 ms; attempt 5 would give 32000 and is cut to
  // 30000.
  for (int i = 0; i < attempt && ms < o.max_pause.count(); ++i) ms *= 2;
  ms = std::min(ms, static_cast<double>(o.max_pause.count()));
  // A random01 of 0.5 takes off a tenth: 30000 ms become 27000.
  return std::chrono::milliseconds(static_cast<long long>(ms * (1.0 - 0.2 * random01)));
}

int RunGateway(const GatewayOptions& options, McpServer& server, tool::StopToken& stop) {
  auto link = std::make_shared<Link>();
  link->opt = options;
  // The closures below may outlive this call. Holding Link weakly, a late answer then finds none
  // and is dropped.
  std::weak_ptr<Link> weak = link;
  SendFn send = [weak](const std::string& body, const std::string& request_id) {
    if (auto l = weak.lock()) l->Enqueue(body, request_id);
  };
  server.SetResponseHandler([weak](const Json& m) {
    auto l = weak.lock();
    if (!l) return;
    std::string id = IdText(m.value("id", Json()));
    // Runs on the poster's thread or the stream's, depending on where the answer arrived.
    std::lock_guard<std::mutex> lk(l->mu);
    if (id != l->register_id) return;
    if (m.contains("error")) {
      std::string text = m["error"].is_object() ? m["error"].value("message", std::string()) : "";
      Say("der Hub hat die Anmeldung abgelehnt: " + text);
      // Not final, unlike a refused key: the stream ends unregistered and is tried again after a
      // growing pause.
      l->drop_stream = true;
    } else {
      l->registered = true;
      // Said only now, so that a refused key leaves its refusal as the one line.
      if (!l->said_ready.exchange(true) && !l->opt.ready_line.empty()) Say(l->opt.ready_line);
    }
  });
  std::thread poster(Poster, link, &server);
  stop.OnStop([weak] {
    if (auto l = weak.lock()) l->cv.notify_all();
  });

  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int attempt = 0;
  int register_count = 0;
  bool said_down = false;
  while (!stop.requested() && !link->refused) {
    // Left set, this would make StreamProgress abort the new stream at once.
    link->drop_stream = false;
    link->registered = false;
    StreamState st{link.get(), &server, &stop, send,
                   SseParser(4 << 20, [&](const std::string& data, bool oversized) {
                     if (oversized) {
                       // An oversized message is not parsed; its id is enough to address the error
                       // to the right request.
                       IdScanner scan;
                       scan.Feed(data);
                       Json id = scan.id();
                       send(server.ErrorAnswer(id, kInvalidRequest, "die Nachricht ist zu groß"), IdText(id));
                     } else {
                       server.Handle(data, send);
                     }
                   }),
                   link->Session(), &register_count};
    CurlPtr c(curl_easy_init());
    std::string url = options.hub_url + options.path;
    SlistPtr headers = Headers(*link, true, "");
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, StreamHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, StreamBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &st);
    // libcurl calls the progress function only when this is off.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, StreamProgress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // No overall time-out is set for the stream, so TCP probes, the first after 30 s of silence,
    // have to notice a dead connection.
    curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPINTVL, 10L);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c.get());
    if (stop.requested() || link->refused) break;
    // Status 200 alone is not enough: a hub that opens the stream but does not accept the register
    // still meets growing pauses.
    bool worked = st.status == 200 && link->registered;
    if (worked) {
      attempt = 0;
      said_down = false;
    }
    // One line per outage; repeated failures stay silent until a stream has worked.
    if (!said_down) {
      std::string why = st.status == 0 ? curl_easy_strerror(rc) : "HTTP " + std::to_string(st.status);
      if (st.status == 200) why = "der Ereignisstrom ist beendet";
      Say("keine Verbindung zum Hub (" + why + "), neuer Versuch folgt");
      said_down = true;
    }
    auto pause = ReconnectPause(options, attempt, unit(rng));
    attempt = std::min(attempt + 1, 16);
    if (stop.WaitFor(pause)) break;
  }
  // Comes while Link still takes messages. Does not return when a call outlasts the stop grace:
  // the process ends there.
  EndServing(server);
  {
    std::lock_guard<std::mutex> lk(link->mu);
    link->closing = true;
    // Unsent messages are given up, so the join waits for one running POST at most.
    link->outbox.clear();
  }
  link->cv.notify_all();
  poster.join();
  // Only after the join, since the poster may pass responses to the handler until then.
  server.SetResponseHandler(nullptr);
  if (link->refused) {
    Say("der Hub hat den API-Key abgelehnt (HTTP " + std::to_string(link->refused_status.load()) + ")");
    return 2;
  }
  return 0;
}

}  // namespace kolm::mcp
