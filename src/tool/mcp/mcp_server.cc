#include "tool/mcp/mcp_server.h"

#include <algorithm>

namespace kolm::mcp {

namespace {

constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

std::string ErrorMessage(const Json& id, int code, std::string_view message) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return DumpCompact(m);
}

std::string ResultMessage(const Json& id, const Json& result) {
  return DumpCompact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string RequestMessage(const Json& id, std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (!id.is_null()) m["id"] = id;
  return DumpCompact(m);
}

std::string IdText(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return id.dump();
}

struct McpServer::Call {
  Json id;
  SendFn send;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> answered{false};
  bool done = false;  // under mu_
  std::thread thread;

  // Only the first answer goes out: the tool's own, or the watchdog's time-out.
  void Answer(const std::string& body) {
    if (!answered.exchange(true)) send(body, IdText(id));
  }
};

McpServer::McpServer(ServerInfo info, std::vector<Tool> tools, ServerOptions options)
    : info_(std::move(info)), tools_(std::move(tools)), options_(options) {
  watchdog_ = std::thread([this] { Watchdog(); });
}

McpServer::~McpServer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watchdog_.join();
}

void McpServer::SetResponseHandler(std::function<void(const Json&)> handler) {
  std::lock_guard<std::mutex> lk(mu_);
  on_response_ = std::move(handler);
}

void McpServer::ResetSession() {
  std::lock_guard<std::mutex> lk(mu_);
  seen_.clear();
  seen_order_.clear();
}

size_t McpServer::running_calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(
      std::count_if(running_.begin(), running_.end(), [](auto& c) { return !c->done; }));
}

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

void McpServer::Handle(std::string_view message, const SendFn& send) {
  if (message.size() > options_.max_message_bytes) {
    send(ErrorMessage(nullptr, kInvalidRequest, "die Nachricht ist zu groß"), "");
    return;
  }
  Json msg = Json::parse(message, nullptr, false);
  if (msg.is_discarded()) {
    send(ErrorMessage(nullptr, kParseError, "die Nachricht ist kein gültiges JSON"), "");
    return;
  }
  if (msg.is_array()) {
    if (msg.empty()) send(ErrorMessage(nullptr, kInvalidRequest, "der Stapel ist leer"), "");
    for (const auto& m : msg) HandleOne(m, send);
    return;
  }
  HandleOne(msg, send);
}

void McpServer::HandleOne(const Json& msg, const SendFn& send) {
  if (!msg.is_object()) {
    send(ErrorMessage(nullptr, kInvalidRequest, "die Nachricht ist keine JSON-RPC-Anfrage"), "");
    return;
  }
  auto method_it = msg.find("method");
  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end() && !id_it->is_null();
  if (method_it == msg.end()) {
    // An answer to a request of ours.
    if (has_id && (msg.contains("result") || msg.contains("error"))) {
      std::function<void(const Json&)> handler;
      {
        std::lock_guard<std::mutex> lk(mu_);
        handler = on_response_;
      }
      if (handler) handler(msg);
      return;
    }
    send(ErrorMessage(has_id && ValidId(*id_it) ? *id_it : Json(nullptr), kInvalidRequest,
                      "der Anfrage fehlt die Methode"),
         has_id && ValidId(*id_it) ? IdText(*id_it) : "");
    return;
  }
  if (has_id && !ValidId(*id_it)) {
    send(ErrorMessage(nullptr, kInvalidRequest, "die Kennung der Anfrage ist ungültig"), "");
    return;
  }
  if (!method_it->is_string()) {
    if (has_id) send(ErrorMessage(*id_it, kInvalidRequest, "die Methode ist kein Text"), IdText(*id_it));
    return;
  }
  const std::string method = method_it->get<std::string>();
  static const Json kNoParams = Json::object();
  auto params_it = msg.find("params");
  const Json& params = params_it == msg.end() || params_it->is_null() ? kNoParams : *params_it;

  if (!has_id) {
    if (method == "notifications/cancelled" && params.is_object()) {
      auto rid = params.find("requestId");
      if (rid == params.end()) return;
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& c : running_)
        if (c->id == *rid) {
          c->answered = true;
          c->cancelled->store(true);
        }
    }
    return;  // other notifications need no answer
  }
  const Json id = *id_it;
  if (!Remember(id.dump())) return;  // the same request again: answered once already
  auto reply = [&](const Json& result) { send(ResultMessage(id, result), IdText(id)); };
  auto fail = [&](std::string_view text) { send(ErrorMessage(id, kServerError, text), IdText(id)); };
  if (!params.is_object()) return fail("die Parameter sind kein JSON-Objekt");

  if (method == "initialize") {
    std::string version = kProtocolVersions[0];
    auto want = params.find("protocolVersion");
    if (want != params.end() && want->is_string())
      for (const char* v : kProtocolVersions)
        if (*want == v) version = v;
    Json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return reply(result);
  }
  if (method == "ping") return reply(Json::object());
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_)
      list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    return reply(Json{{"tools", list}});
  }
  if (method == "tools/call") return StartCall(id, params, send);
  fail("Unsupported method: " + method);
}

void McpServer::StartCall(const Json& id, const Json& params, const SendFn& send) {
  auto fail = [&](std::string_view text) { send(ErrorMessage(id, kServerError, text), IdText(id)); };
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return fail("der Name des Werkzeugs fehlt");
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return *name_it == t.name; });
  if (tool == tools_.end()) return fail("unbekanntes Werkzeug: " + name_it->get<std::string>());
  Json arguments = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return fail("die Argumente sind kein JSON-Objekt");
    arguments = *a;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  call->send = send;
  call->deadline = std::chrono::steady_clock::now() + options_.call_timeout;
  {
    std::lock_guard<std::mutex> lk(mu_);
    size_t running = std::count_if(running_.begin(), running_.end(), [](auto& c) { return !c->done; });
    if (stopping_ || running >= options_.max_running_calls)
      return fail("zu viele Werkzeugaufrufe laufen gleichzeitig");
    running_.push_back(call);
    const Tool* t = &*tool;
    call->thread = std::thread([this, call, t, arguments = std::move(arguments)] {
      CallContext ctx{call->deadline, call->cancelled};
      std::string body;
      try {
        auto r = t->run(arguments, ctx);
        if (r.ok())
          body = ResultMessage(call->id, {{"content", Json::array({{{"type", "text"}, {"text", r.value()}}})},
                                          {"isError", false}});
        else
          body = ErrorMessage(call->id, kServerError, r.error().message());
      } catch (const std::exception& e) {
        body = ErrorMessage(call->id, kServerError, std::string("interner Fehler: ") + e.what());
      }
      call->Answer(body);
      std::lock_guard<std::mutex> done_lock(mu_);
      call->done = true;
      cv_.notify_all();
    });
  }
}

void McpServer::Watchdog() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    std::vector<std::shared_ptr<Call>> finished, expired;
    auto now = std::chrono::steady_clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
      auto& c = *it;
      if (c->done) {
        finished.push_back(c);
        it = running_.erase(it);
        continue;
      }
      if (stopping_) c->cancelled->store(true);
      if (!c->answered && now >= c->deadline) expired.push_back(c);
      ++it;
    }
    if (!finished.empty() || !expired.empty()) {
      lk.unlock();
      for (auto& c : finished) c->thread.join();
      for (auto& c : expired) {
        auto secs = (options_.call_timeout.count() + 999) / 1000;
        c->Answer(ErrorMessage(c->id, kServerError,
                               "Zeitüberschreitung: das Werkzeug hat nach " + std::to_string(secs) +
                                   " s nicht geantwortet"));
        c->cancelled->store(true);
      }
      lk.lock();
      continue;
    }
    if (stopping_ && running_.empty()) return;
    auto next = now + std::chrono::seconds(1);
    for (auto& c : running_)
      if (!c->answered) next = std::min(next, c->deadline);
    cv_.wait_until(lk, next);
  }
}

}  // namespace kolm::mcp
