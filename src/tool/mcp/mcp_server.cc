/*
 * Answers the JSON-RPC messages of the Model Context Protocol and runs each tool call on its own
 * thread. Handle parses a message and gives it, or the elements of a batch, to HandleOne, which
 * answers at once or lets StartCall check a tools/call and start its thread. The tool, the
 * watchdog's time-out and a cancellation compete for Call::answered, and the first one settles the
 * call. The watchdog thread joins finished calls, expires late ones and runs cancel hooks. mu_
 * guards the running calls, remembered ids and protocol version; the watchdog gives it up before
 * joining, answering or running hooks.
 */
#include "tool/mcp/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kolm::mcp {

namespace {

// Oldest first: initialize offers the last entry to a client that asks for none of these, so a new
// version belongs at the end.
constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                             "2025-11-25"};

// Versions are dates, so they compare as text. From 2025-06-18 on there are no batches; from
// 2025-11-25 on arguments that miss the schema are the tool's error, for the model to correct.
bool HasBatches(const std::string& version) {
  // Empty means that no initialize has come in this session; batches are accepted until then.
  return version.empty() || version < "2025-06-18";
}
bool SchemaFaultIsToolError(const std::string& version) {
  return version >= "2025-11-25";
}
// From this version on an error whose request id is unknown leaves out the id member; before, it
// carries null.
bool UnknownIdIsLeftOut(const std::string& version) { return version >= "2025-11-25"; }

bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

std::string TypeWord(const std::string& type) {
  if (type == "string") return "ein Text";
  if (type == "integer") return "eine ganze Zahl";
  if (type == "number") return "eine Zahl";
  if (type == "boolean") return "ein Wahrheitswert (true oder false)";
  if (type == "array") return "eine Liste";
  if (type == "object") return "ein JSON-Objekt";
  return "vom Typ " + type;
}

bool HasType(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    // JSON has one number type: 3.0 is an integer, as JSON Schema counts it.
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    // 3.0 passes and 3.5 does not. The bound lies just below 2^53, up to which a double holds
    // every whole number exactly.
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15;
  }
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  // A type word not known here rules nothing out.
  return true;
}

// Writes a bound as a person would: 10.0 becomes 10, while 0.5 stays 0.5.
std::string NumberText(const Json& n) {
  if (n.is_number_float()) {
    double d = n.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
  }
  return n.dump();
}

// One value against its part of the schema; name is how the message calls it.
std::string Mismatch(const Json& schema, const Json& v, const std::string& name) {
  // An empty result means that the value fits; otherwise the first fault found is returned. A
  // schema part that is no object demands nothing.
  if (!schema.is_object()) return "";
  // Only a single type word is checked; a list of types is passed over.
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    if (!HasType(v, *t)) return "das Argument " + name + " muss " + TypeWord(*t) + " sein";
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::find(e->begin(), e->end(), v) == e->end()) {
      std::string list;
      for (const auto& x : *e) list += (list.empty() ? "" : ", ") + (x.is_string() ? x.get<std::string>() : x.dump());
      return "das Argument " + name + " muss einer dieser Werte sein: " + list;
    }
  }
  if (v.is_number()) {
    auto lo = schema.find("minimum"), hi = schema.find("maximum");
    bool below = lo != schema.end() && lo->is_number() && v.get<double>() < lo->get<double>();
    bool above = hi != schema.end() && hi->is_number() && v.get<double>() > hi->get<double>();
    // With minimum 1 and maximum 100 a value of 500 is told both bounds; with minimum 1 alone a 0
    // is told "mindestens 1".
    if (below || above) {
      if (lo != schema.end() && hi != schema.end())
        return "das Argument " + name + " muss zwischen " + NumberText(*lo) + " und " + NumberText(*hi) + " liegen";
      return "das Argument " + name + (below ? " muss mindestens " + NumberText(*lo) : " darf höchstens " + NumberText(*hi)) +
             " sein";
    }
  }
  // Elements are named by position from 0, so the third entry of ids is reported as ids[2].
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < v.size(); ++i)
        if (std::string m = Mismatch(*items, v[i], name + "[" + std::to_string(i) + "]"); !m.empty()) return m;
  }
  // Missing required members are reported before wrong ones. Nested names are joined with a dot,
  // as in filter.age.
  if (v.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const auto& r : *req)
        if (r.is_string() && !v.contains(r.get<std::string>()))
          return "das Argument " + (name.empty() ? "" : name + ".") + r.get<std::string>() + " fehlt";
    // Goes through the schema's properties, not the value's members: an absent optional one is
    // skipped, and one the schema does not name is accepted.
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
      for (const auto& [key, sub] : props->items())
        if (auto it = v.find(key); it != v.end())
          if (std::string m = Mismatch(sub, *it, (name.empty() ? "" : name + ".") + key); !m.empty()) return m;
  }
  return "";
}

}  // namespace

std::string SchemaMismatch(const Json& schema, const Json& arguments) {
  if (!arguments.is_object()) return "die Argumente sind kein JSON-Objekt";
  // The empty name stands for the arguments as a whole and keeps a leading dot off the top-level
  // names.
  return Mismatch(schema, arguments, "");
}

// Hangs the hook and returns a guard; when its last copy goes, the hook is taken off. A shared_ptr
// calls its deleter even for a null pointer, which is what makes this work. The guard refers to
// this signal and must not outlive it.
std::shared_ptr<void> CancelSignal::OnSet(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
    ran_ = false;
  }
  // A signal set before the hook hung still gets it run, by the next RunHook.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = nullptr;
  });
}

// Runs a hook at most once after each OnSet and tells whether this call ran it. False with the
// signal set can mean that no hook hangs yet, so the watchdog asks again.
bool CancelSignal::RunHook() {
  if (!set()) return false;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ran_ || !hook_) return false;
    ran_ = true;
    // The copy is called without mu_, so the hook cannot block OnSet, and releasing the guard does
    // not wait for a hook that is running.
    hook = hook_;
  }
  hook();
  return true;
}

// Takes the text in pieces of any size, since the state is kept between calls; the first id found
// ends the scan.
void IdScanner::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (!raw_id_.empty()) return;
    Step(c);
  }
}

Json IdScanner::id() const {
  if (raw_id_.empty()) return nullptr;
  // Parsing the token undoes its escapes. A string cut at 1024 characters has lost its closing
  // quote, fails to parse and gives null.
  Json id = Json::parse(raw_id_, nullptr, false);
  return !id.is_discarded() && ValidId(id) ? id : Json(nullptr);
}

// Follows strings and nesting depth without building a JSON tree, so that a message too large to
// parse can still be answered by id. In {"params":{"id":1},"id":7} the inner id lies at depth 2
// and is passed over, and the result is 7. The text is not checked for being valid JSON.
void IdScanner::Step(char c) {
  if (in_string_) {
    if (capture_ != Capture::kNone && token_.size() < 1024) token_ += c;
    // The character after a backslash is plain text, so an escaped quote does not end the string.
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      // token_ includes both quotes, hence the quotes in the comparison.
      if (capture_ == Capture::kKey) after_id_key_ = token_ == "\"id\"";
      if (capture_ == Capture::kValue) raw_id_ = token_;
      capture_ = Capture::kNone;
    }
    return;
  }
  if (capture_ == Capture::kNumber) {
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      if (token_.size() < 64) token_ += c;
      return;
    }
    // A number ends only with the character after it. That character need not be handled, because
    // a filled raw_id_ stops Feed.
    raw_id_ = token_;
    capture_ = Capture::kNone;
    return;
  }
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
  // Depth 1 is the inside of the outermost object, the only place where the message's own id can
  // stand.
  const bool top = depth_ == 1;
  if (c == '"') {
    in_string_ = true;
    token_ = "\"";
    if (top && expect_key_) capture_ = Capture::kKey;
    else if (top && want_value_) capture_ = Capture::kValue;
    expect_key_ = want_value_ = false;
    return;
  }
  if (c == ':') {
    // The flag set at the end of the key is used up by the colon, so only the value right after
    // "id" is captured.
    if (top && after_id_key_) want_value_ = true;
    after_id_key_ = false;
    return;
  }
  if (c == ',') {
    if (top) expect_key_ = true;
    want_value_ = false;
    return;
  }
  if (c == '{' || c == '[') {
    // Only an object starts with a key. In a batch the ids lie at depth 2, so none is found.
    if (depth_ == 0 && c == '{') expect_key_ = true;
    ++depth_;
    want_value_ = false;
    return;
  }
  if (c == '}' || c == ']') {
    --depth_;
    return;
  }
  if (top && want_value_ && ((c >= '0' && c <= '9') || c == '-')) {
    capture_ = Capture::kNumber;
    token_ = std::string(1, c);
  }
  // Any other value, such as null or true, is no id.
  want_value_ = false;
}

std::string ErrorMessage(const Json& id, int code, std::string_view message, bool omit_null_id) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  if (omit_null_id && id.is_null()) m.erase("id");
  return DumpCompact(m);
}

std::string ResultMessage(const Json& id, const Json& result) {
  return DumpCompact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string RequestMessage(const Json& id, std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  // Without an id the message is a notification, which gets no answer.
  if (!id.is_null()) m["id"] = id;
  return DumpCompact(m);
}

// The bare text of an id, as the send function takes it: the string "7" and the number 7 both give
// 7, and null gives an empty text.
std::string IdText(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return id.dump();
}

struct McpServer::Call {
  // A call is shared by the running list, its own thread and the watchdog's work lists. It stays
  // in the list until its thread has ended, even when it was answered long before.
  Json id;
  SendFn send;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  std::function<void()> drop;  // tells a batch that no answer comes
  // Set before the answer is written: from then on the call no longer counts against the limit.
  std::atomic<bool> answered{false};
  bool done = false;    // under mu_: the thread ended
  bool hooked = false;  // under mu_: the cancel hook was run
  std::thread thread;

  // Only the first answer goes out: the tool's own, or the watchdog's time-out.
  void Answer(const std::string& body) {
    if (!answered.exchange(true)) send(body, IdText(id));
  }
  // The client gave the call up: it gets no answer.
  void Drop() {
    // A call that was already answered is left alone; its place in a batch is settled then.
    if (!answered.exchange(true) && drop) drop();
  }
};

// The answers to one batch by position; sent as one array when the synchronous pass is over and
// every call that answers later has answered or was dropped.
struct McpServer::Batch {
  explicit Batch(size_t n, SendFn send)
      : answers(n), settled(n, false), awaited(n, false), out(std::move(send)) {}

  // The first result for a position counts. An empty body settles it without adding to the array,
  // as for a dropped call.
  void Settle(size_t i, const std::string& body) {
    std::unique_lock<std::mutex> lk(mu);
    if (settled[i]) return;
    settled[i] = true;
    answers[i] = body;
    if (awaited[i]) {
      awaited[i] = false;
      --pending;
    }
    FlushIfDone(lk);
  }
  void Expect(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    // The tool may have answered before HandleOne returned. Counting that position would leave
    // pending above zero, and the batch would never be sent.
    if (!settled[i]) {
      awaited[i] = true;
      ++pending;
    }
  }
  // Nothing is sent before this; otherwise a quick call could send the array while later elements
  // are still being handled.
  void Close() {
    std::unique_lock<std::mutex> lk(mu);
    closed = true;
    FlushIfDone(lk);
  }

 private:
  void FlushIfDone(std::unique_lock<std::mutex>& lk) {
    if (!closed || pending > 0 || flushed) return;
    flushed = true;
    std::string body;
    // For a ping, a notification and a tools/call the middle answer is empty, and the array holds
    // two answers in the order of the requests.
    for (const auto& a : answers)
      if (!a.empty()) body += (body.empty() ? "[" : ",") + a;
    // flushed is set already, so no second caller can get here while the array is sent without the
    // lock.
    lk.unlock();
    // Nothing at all when only notifications and responses came, never an empty array.
    if (!body.empty()) out(body + "]", "");
  }

  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<bool> settled, awaited;
  // The number of positions with awaited set; the two change together.
  size_t pending = 0;
  bool closed = false, flushed = false;
  SendFn out;
};

McpServer::McpServer(ServerInfo info, std::vector<Tool> tools, ServerOptions options)
    : info_(std::move(info)), tools_(std::move(tools)), options_(options) {
  // Started in the body, when all members it uses have been built.
  watchdog_ = std::thread([this] { Watchdog(); });
}

McpServer::~McpServer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The watchdog returns only when no call is left, so this waits for every tool that still runs,
  // after cancelling it.
  watchdog_.join();
}

void McpServer::SetResponseHandler(std::function<void(const Json&)> handler) {
  // HandleOne calls a copy of the handler, so one taken just before this change may still run
  // after it.
  std::lock_guard<std::mutex> lk(mu_);
  on_response_ = std::move(handler);
}

// Calls already running go on. With the version cleared, batches are accepted again until the next
// initialize.
void McpServer::ResetSession() {
  std::lock_guard<std::mutex> lk(mu_);
  seen_.clear();
  seen_order_.clear();
  version_.clear();
}

// Takes mu_, so neither this nor ErrorAnswer may be called while holding it.
std::string McpServer::Version() const {
  std::lock_guard<std::mutex> lk(mu_);
  return version_;
}

size_t McpServer::running_calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts by the thread, not the answer: a call that timed out still counts until its tool
  // returns.
  return static_cast<size_t>(
      std::count_if(running_.begin(), running_.end(), [](auto& c) { return !c->done; }));
}

// False for a key seen before. The set finds a key and the queue knows the oldest, so both must
// hold the same keys. With room for two, the keys 1, 2 and 3 leave 2 and 3, and 1 would count as
// new again.
bool McpServer::Remember(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!seen_.insert(key).second) return false;
  seen_order_.push_back(key);
  while (seen_order_.size() > options_.remembered_ids) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

// Refuses new calls, cancels the running ones and returns true when all their threads ended within
// stop_grace. The watchdog runs the cancel hooks, which is why it is woken here.
bool McpServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    refusing_ = true;
    for (auto& c : running_) {
      c->answered = true;  // nobody waits for these answers any more
      c->cancel->Set();
    }
  }
  cv_.notify_all();
  auto until = std::chrono::steady_clock::now() + options_.stop_grace;
  std::unique_lock<std::mutex> lk(mu_);
  // The wait gives up mu_, which an ending call needs to set done.
  return cv_.wait_until(lk, until, [&] {
    return std::none_of(running_.begin(), running_.end(), [](auto& c) { return !c->done; });
  });
}

void EndServing(McpServer& server) {
  if (server.Stop()) return;
  // A call that did not end on its cancel must not keep the process: its thread ends with it.
  std::fflush(stdout);
  // _exit neither flushes streams nor runs destructors; that also avoids the server's destructor,
  // which would wait for the stuck call.
  std::fflush(stderr);
  ::_exit(0);
}

// Takes no lock, so StartCall may use it while holding mu_. With mcp_errors_ the failure is a
// normal result marked isError, otherwise a JSON-RPC error.
std::string McpServer::ToolError(const Json& id, std::string_view text) const {
  if (mcp_errors_)
    return ResultMessage(id, {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}});
  return ErrorMessage(id, kServerError, text);
}

std::string McpServer::ErrorAnswer(const Json& id, int code, std::string_view message) const {
  return ErrorMessage(id, code, message, UnknownIdIsLeftOut(Version()));
}

void McpServer::Handle(std::string_view message, const SendFn& send) {
  // Checked before parsing, so that the size of the tree built from a message stays bounded.
  if (message.size() > options_.max_message_bytes) {
    IdScanner scan;
    scan.Feed(message);
    Json id = scan.id();
    send(ErrorAnswer(id, kInvalidRequest, "die Nachricht ist zu groß"), IdText(id));
    return;
  }
  Json msg = Json::parse(message, nullptr, false);
  if (msg.is_discarded()) {
    send(ErrorAnswer(nullptr, kParseError, "die Nachricht ist kein gültiges JSON"), "");
    return;
  }
  if (msg.is_array()) return HandleBatch(msg, send);
  HandleOne(msg, send);
}

void McpServer::HandleBatch(const Json& batch, const SendFn& send) {
  if (batch.empty()) return send(ErrorAnswer(nullptr, kInvalidRequest, "der Stapel ist leer"), "");
  if (!HasBatches(Version())) {
    // Answering a batch of responses could start an endless exchange with a peer like us.
    bool requests = std::any_of(batch.begin(), batch.end(), [](const Json& m) {
      // An element that is no object counts as a request here, so it does not keep the batch from
      // being refused.
      return !m.is_object() || !(m.contains("result") || m.contains("error"));
    });
    if (requests)
      send(ErrorAnswer(nullptr, kInvalidRequest,
                        "diese Protokollversion kennt keine Stapel (JSON-RPC-Batch)"),
           "");
    return;
  }
  // Shared with the tool threads, which may settle their positions after this function has
  // returned.
  auto answers = std::make_shared<Batch>(batch.size(), send);
  for (size_t i = 0; i < batch.size(); ++i) {
    // The element's own request id is ignored: the array goes out as one message that belongs to
    // no single request.
    SendFn element = [answers, i](const std::string& body, const std::string&) {
      answers->Settle(i, body);
    };
    // True means that the answer comes later. When the call is cancelled instead, drop settles the
    // position with nothing, so the others are not held back.
    if (HandleOne(batch[i], element, [answers, i] { answers->Settle(i, ""); })) answers->Expect(i);
  }
  answers->Close();
}

// Returns true only when a tool thread was started, which will answer or be dropped later. False
// means that whatever had to be sent has been sent.
bool McpServer::HandleOne(const Json& msg, const SendFn& send, const std::function<void()>& drop) {
  if (!msg.is_object()) {
    send(ErrorAnswer(nullptr, kInvalidRequest, "die Nachricht ist keine JSON-RPC-Anfrage"), "");
    return false;
  }
  auto method_it = msg.find("method");
  auto id_it = msg.find("id");
  // A null id counts as none, so such a message is treated as a notification.
  bool has_id = id_it != msg.end() && !id_it->is_null();
  if (msg.contains("result") || msg.contains("error")) {
    // A response, whatever else it holds: never answered, or two peers that answer what they
    // cannot read would bounce errors forever. Those to requests of ours go to the handler.
    if (has_id && ValidId(*id_it) && method_it == msg.end()) {
      std::function<void(const Json&)> handler;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Copied so that the handler runs without mu_ and may call back into the server.
        handler = on_response_;
      }
      if (handler) handler(msg);
    }
    return false;
  }
  if (method_it == msg.end()) {
    send(ErrorAnswer(has_id && ValidId(*id_it) ? *id_it : Json(nullptr), kInvalidRequest,
                      "der Anfrage fehlt die Methode"),
         has_id && ValidId(*id_it) ? IdText(*id_it) : "");
    return false;
  }
  if (has_id && !ValidId(*id_it)) {
    send(ErrorAnswer(nullptr, kInvalidRequest, "die Kennung der Anfrage ist ungültig"), "");
    return false;
  }
  if (!method_it->is_string()) {
    if (has_id) send(ErrorMessage(*id_it, kInvalidRequest, "die Methode ist kein Text"), IdText(*id_it));
    return false;
  }
  const std::string method = method_it->get<std::string>();
  static const Json kNoParams = Json::object();
  auto params_it = msg.find("params");
  // Absent and null parameters both count as an empty object; any other type is refused below,
  // once the id is known to be new.
  const Json& params = params_it == msg.end() || params_it->is_null() ? kNoParams : *params_it;

  if (!has_id) {
    if (method == "notifications/cancelled" && params.is_object()) {
      auto rid = params.find("requestId");
      // A cancellation that names no request is ignored.
      if (rid == params.end()) return false;
      std::vector<std::shared_ptr<Call>> cancelled;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& c : running_)
          if (c->id == *rid) {
            cancelled.push_back(c);
            c->cancel->Set();
          }
      }
      // Dropping can complete a batch and send it, so it happens after mu_ is released.
      for (auto& c : cancelled) c->Drop();
      cv_.notify_all();  // the watchdog runs the cancel hook
    }
    return false;  // other notifications need no answer
  }
  const Json id = *id_it;
  // The id is compared as JSON text, so 1 and "1" are different requests. Checked ahead of every
  // method, so a repeated tools/call does not run its tool twice.
  if (!Remember(id.dump())) return false;  // the same request again: answered once already
  auto reply = [&](const Json& result) {
    send(ResultMessage(id, result), IdText(id));
    return false;
  };
  // With mcp_errors_ the specific code is sent, otherwise kServerError for every failure.
  auto fail = [&](int mcp_code, std::string_view text) {
    send(ErrorMessage(id, mcp_errors_ ? mcp_code : kServerError, text), IdText(id));
    return false;
  };
  if (!params.is_object()) return fail(kInvalidParams, "die Parameter sind kein JSON-Objekt");

  if (method == "initialize") {
    // The client's version when it is one of ours, else the newest we speak.
    std::string version = std::end(kProtocolVersions)[-1];
    // A client that asks for 2025-03-26 gets it back; one that asks for an unlisted version gets
    // 2025-11-25 and must decide whether it can go on.
    auto want = params.find("protocolVersion");
    if (want != params.end() && want->is_string())
      for (const char* v : kProtocolVersions)
        if (*want == v) version = v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      version_ = version;
    }
    Json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return reply(result);
  }
  if (method == "ping") return reply(Json::object());
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_) {
      Json hints = {{"title", t.hints.title}, {"readOnlyHint", t.hints.read_only}};
      // The hint says nothing about a tool that only reads, so it is left out there.
      if (!t.hints.read_only) hints["destructiveHint"] = t.hints.destructive;
      hints["openWorldHint"] = t.hints.open_world;
      Json entry = {{"name", t.name}};
      if (!t.hints.title.empty()) entry["title"] = t.hints.title;
      entry["description"] = t.description;
      entry["inputSchema"] = t.input_schema;
      entry["annotations"] = std::move(hints);
      list.push_back(std::move(entry));
    }
    return reply(Json{{"tools", list}});
  }
  if (method == "tools/call") return StartCall(id, params, send, drop);
  return fail(kMethodNotFound, "Unsupported method: " + method);
}

// Checks the name, the arguments and then the limit, and enters the call in the running list only
// when all have passed.
bool McpServer::StartCall(const Json& id, const Json& params, const SendFn& send,
                          const std::function<void()>& drop) {
  auto fail = [&](std::string_view text) {
    send(ErrorMessage(id, mcp_errors_ ? kInvalidParams : kServerError, text), IdText(id));
    return false;
  };
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return fail("der Name des Werkzeugs fehlt");
  auto tool =
      std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return *name_it == t.name; });
  if (tool == tools_.end()) return fail("unbekanntes Werkzeug: " + name_it->get<std::string>());
  Json arguments = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return fail("die Argumente sind kein JSON-Objekt");
    arguments = *a;
  }
  if (std::string why = SchemaMismatch(tool->input_schema, arguments); !why.empty()) {
    if (!mcp_errors_ || !SchemaFaultIsToolError(Version())) return fail(why);
    send(ToolError(id, why), IdText(id));
    return false;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  call->send = send;
  call->drop = drop;
  // One deadline for both sides: the tool sees it in its context, and the watchdog answers for the
  // tool once it has passed.
  call->deadline = std::chrono::steady_clock::now() + options_.call_timeout;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The limit counts the calls the client still waits for. Calls given up (cancelled, timed
    // out) whose tools still wind down are bounded apart, so they cannot pile up either.
    size_t waiting = 0, lingering = 0;
    for (const auto& c : running_) {
      if (!c->answered) ++waiting;
      if (!c->done && c->cancel->set()) ++lingering;
    }
    // With a limit of 4, a new call is refused when three are waiting but four timed-out ones have
    // not ended yet.
    if (stopping_ || refusing_ || waiting >= options_.max_running_calls ||
        lingering >= options_.max_running_calls) {
      // Sent while mu_ is held, so the send function must not call back into the server.
      send(ToolError(id, "zu viele Werkzeugaufrufe laufen gleichzeitig"), IdText(id));
      return false;
    }
    // Entered before the thread starts, so that a cancellation, Stop and the watchdog can find the
    // call from its first moment.
    running_.push_back(call);
  }
  // Started outside the lock: answered calls must not queue behind a thread start for it.
  const Tool* t = &*tool;
  // t points into tools_, which must not change while calls run. The server outlives the thread,
  // because its destructor waits for the running list to empty.
  std::thread thread([this, call, t, arguments = std::move(arguments)] {
    CallContext ctx{call->deadline, call->cancel};
    std::string body;
    // An exception that left the thread function would end the whole process.
    try {
      auto r = t->run(arguments, ctx);
      if (r.ok())
        body = ResultMessage(call->id,
                             {{"content", Json::array({{{"type", "text"}, {"text", r.value()}}})},
                              {"isError", false}});
      else
        body = ToolError(call->id, r.error().message());
    } catch (const std::exception& e) {
      body = ToolError(call->id, std::string("interner Fehler: ") + e.what());
    }
    // The answer goes out before done is set, so Stop does not report the end while it is still
    // being sent.
    call->Answer(body);
    std::lock_guard<std::mutex> done_lock(mu_);
    call->done = true;
    cv_.notify_all();
  });
  {
    // The call may be done by now. The watchdog keeps it in the list until the thread is stored
    // here and is then woken to join it.
    std::lock_guard<std::mutex> lk(mu_);
    call->thread = std::move(thread);
  }
  cv_.notify_all();
  return true;
}

// Each round gathers work under mu_, does it without the lock and starts over, since the list may
// have changed meanwhile.
void McpServer::Watchdog() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    std::vector<std::shared_ptr<Call>> finished, expired, to_cancel;
    auto now = std::chrono::steady_clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
      auto& c = *it;
      if (c->done && c->thread.joinable()) {  // joinable: StartCall handed the thread over
        // The work list keeps the call alive after it has left running_.
        finished.push_back(c);
        it = running_.erase(it);
        continue;
      }
      if (stopping_ || refusing_) c->cancel->Set();
      if (!c->answered && now >= c->deadline) expired.push_back(c);
      // The hook may not be hung yet; it is tried again on the next round.
      if (c->cancel->set() && !c->hooked) to_cancel.push_back(c);
      ++it;
    }
    if (!finished.empty() || !expired.empty() || !to_cancel.empty()) {
      // Joining can take time, and send functions and hooks are foreign code; none of them may
      // hold up the threads that need mu_.
      lk.unlock();
      for (auto& c : finished) c->thread.join();
      for (auto& c : expired) {
        // Rounds up to whole seconds: 1500 ms are reported as 2, and 2000 also as 2.
        auto secs = (options_.call_timeout.count() + 999) / 1000;
        // Answered before the cancel is set, so that the client reads of the time-out and not of
        // the tool's failure on being cancelled. It has no effect if the tool answered in the
        // meantime.
        c->Answer(ToolError(c->id, "Zeitüberschreitung: das Werkzeug hat nach " + std::to_string(secs) +
                                       " s nicht geantwortet"));
        c->cancel->Set();  // its hook runs on the next round
      }
      // Keeps the results until the lock is back, because hooked may only be changed under mu_.
      std::vector<bool> ran(to_cancel.size());
      for (size_t i = 0; i < to_cancel.size(); ++i) ran[i] = to_cancel[i]->cancel->RunHook();
      lk.lock();
      bool ran_any = false;
      for (size_t i = 0; i < to_cancel.size(); ++i) {
        if (ran[i]) to_cancel[i]->hooked = ran_any = true;
      }
      if (!finished.empty() || !expired.empty() || ran_any) continue;
      // A cancelled call without its hook yet: look again soon.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
      continue;
    }
    // Calls still in the list keep the watchdog alive, as their threads have to be joined first.
    if (stopping_ && running_.empty()) return;
    // Sleeps a second at most, or until the nearest deadline of an unanswered call: with one due
    // in 300 ms it wakes then. New, finished and cancelled calls wake it earlier.
    auto next = now + std::chrono::seconds(1);
    for (auto& c : running_)
      if (!c->answered) next = std::min(next, c->deadline);
    cv_.wait_until(lk, next);
  }
}

}  // namespace kolm::mcp
