#include "test_hub.h"

#include "mcp_gateway.h"
#include "tunnel_hub.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolm::testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A throw-away certificate for 127.0.0.1, signed by itself.
std::pair<std::unique_ptr<X509, X509Free>, std::unique_ptr<EVP_PKEY, KeyFree>> MakeCertificate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extension
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients that check the host of an IP address look for an IP entry here rather than in the
  // common name. X509_add_ext stores a copy, so the extension is still freed here.
  if (X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  // The signature covers every field set above, so it has to come last.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(cert), std::move(key)};
}

// Registration and lookup must build the same string, as in "POST /api/upload". The match is
// exact: no patterns, and the method's case counts.
std::string RouteKey(const std::string& method, const std::string& path) {
  return method + " " + path;
}

}  // namespace

// A missing header and an empty one both give an empty string.
std::string HubRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// The pointer leads into this request's own parts, so it is valid only while the request lives and
// its parts are unchanged. Among parts of the same name the first wins; null means none.
const HubPart* HubRequest::Part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// With Shape::kJson the value {"ok":true} becomes {"result":{"data":{"json":{"ok":true}}}};
// otherwise the "json" level is left out.
std::string ProcedureAnswer(const Json& value, Shape shape) {
  Json data = shape == Shape::kJson ? Json{{"json", value}} : value;
  return Json{{"result", {{"data", data}}}}.dump();
}

std::string ProcedureError(const std::string& message, Shape shape) {
  Json err =
      shape == Shape::kJson ? Json{{"json", {{"message", message}}}} : Json{{"message", message}};
  return Json{{"error", err}}.dump();
}

// Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The socket
// never listens and is closed at once, so connections to the port are refused until something else
// takes it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TestHub::TestHub() : TestHub(Options{}) {}

TestHub::TestHub(Options options) : options_(options) {
  if (options_.tls) {
    auto [cert, key] = MakeCertificate();
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto& s = *server_;
  // A handler that hangs, sleeps or streams keeps its worker for the whole time, so the pool must
  // be large enough for other requests to get through meanwhile.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    HubRequest rec = Record(req);
    rec.body = req.body.substr(0, options_.record_limit);
    Route(req, res, std::move(rec));
  };
  // Takes the body piece by piece, so a large upload is read to its end while only the first
  // record_limit bytes of the body, or of each part, are kept. With a limit of 10 and 8 bytes
  // held, a piece of 5 adds 2.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    HubRequest rec = Record(req);
    size_t limit = options_.record_limit;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            rec.parts.push_back({f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            // The reader announces each part before its content, so the last part is the one these
            // bytes belong to.
            std::string& c = rec.parts.back().content;
            if (c.size() < limit) c.append(data, std::min(n, limit - c.size()));
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        if (rec.body.size() < limit) rec.body.append(data, std::min(n, limit - rec.body.size()));
        return true;
      });
    }
    Route(req, res, std::move(rec));
  };
  s.Get(".*", plain);
  s.Delete(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  // Binding before the thread starts makes the port known here; the loop below then waits until
  // the server really runs.
  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  // The tunnel hub becomes the front door: it is told the plain server's port first, then port_ is
  // overwritten with its own, so url() leads through it. With TLS it is not created.
  if (options_.tunnels && !options_.tls) {
    tunnels_ = std::make_unique<TunnelHub>([this](const std::string& k) { return ToolKeyOk(k); });
    tunnels_->PassOthersTo(static_cast<uint16_t>(port_));
    tunnels_->Start();
    port_ = tunnels_->port();
  }
}

TestHub::~TestHub() {
  {
    // Setting the flag under the mutex keeps a Hang handler from testing it just before the change
    // and then missing the wake-up. Hanging handlers must be released before the join, since the
    // server waits for its workers.
    std::lock_guard<std::mutex> lock(hang_mu_);
    ending_ = true;
  }
  hang_cv_.notify_all();
  if (tunnels_) tunnels_->Stop();
  if (gateway_) gateway_->Stop();  // its streams would hold the server's workers
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestHub::url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Leaves body and parts empty; the calling route fills them in, because the two kinds of route
// receive the body differently.
HubRequest TestHub::Record(const httplib::Request& req) const {
  HubRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.input = req.get_param_value("input");
  rec.headers = req.headers;
  return rec;
}

void TestHub::Route(const httplib::Request&, httplib::Response& res, HubRequest rec) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the handler runs and even when there is none, so a test can wait for a request
    // that is still hanging, and requests answered 404 count too.
    requests_.push_back(rec);
    auto it = handlers_.find(RouteKey(rec.method, rec.path));
    // The handler is copied out and called after the lock is released. It may then use On,
    // Requests or ModelCopy, which lock the same non-recursive mutex, and replacing it meanwhile
    // does not disturb this call.
    if (it != handlers_.end()) h = it->second;
  }
  arrived_.notify_all();
  if (!h) {
    res.status = 404;
    res.set_content(R"({"error":{"message":"not found"}})", "application/json");
    return;
  }
  h(rec, res);
}

// A second registration for the same method and path replaces the first, from the next request on.
void TestHub::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[RouteKey(method, path)] = std::move(handler);
}

void TestHub::Answer(const std::string& method, const std::string& path, int status,
                     std::string body, std::string content_type) {
  On(method, path, [status, body, content_type](const HubRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

void TestHub::Procedure(const std::string& method, const std::string& path, const Json& value,
                        Shape shape) {
  Answer(method, path, 200, ProcedureAnswer(value, shape));
}

// Returns a snapshot; requests that arrive later do not show up in it.
std::vector<HubRequest> TestHub::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<HubRequest> TestHub::RequestsTo(const std::string& path) const {
  std::vector<HubRequest> out;
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

size_t TestHub::Count(const std::string& path) const {
  return RequestsTo(path).size();
}

// Counts from the hub's start, not from this call: with two requests already logged, waiting for 3
// needs one more, and waiting for 2 returns at once. False means the limit passed first.
bool TestHub::WaitForCount(const std::string& path, size_t count,
                           std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n >= count;
  });
}

// Holds a worker until the hub's destructor sets ending_, and only then answers 503.
TestHub::Handler TestHub::Hang() {
  return [this](const HubRequest&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(hang_mu_);
    hang_cv_.wait(lock, [this] { return ending_; });
    res.status = 503;
  };
}

TestHub::Handler TestHub::Slow(std::chrono::milliseconds delay, Handler then) {
  return [delay, then](const HubRequest& req, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    then(req, res);
  };
}

// Announces more bytes than it sends: with a prefix of 5 bytes and 100 announced, the client gets
// 5 and then loses the connection. The prefix must be non-empty, as the second call is told apart
// by its offset, and shorter than the announced length.
TestHub::Handler TestHub::CutBody(std::string prefix, size_t announced) {
  return [prefix, announced](const HubRequest&, httplib::Response& res) {
    res.set_content_provider(announced, "application/json",
                             [prefix](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(prefix.data(), prefix.size());
                               return offset == 0;  // the second call cuts the connection
                             });
  };
}

TestHub::Handler TestHub::Oversized(size_t bytes, char fill) {
  return [bytes, fill](const HubRequest&, httplib::Response& res) {
    res.set_content(std::string(bytes, fill), "application/json");
  };
}

TestHub::Handler TestHub::Streamed(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  return [chunks, gap](const HubRequest&, httplib::Response& res) {
    // The provider runs after the handler has returned, so its position lives on the heap. Each
    // request gets its own and starts at the first chunk.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/json",
                                     [chunks, gap, next](size_t, httplib::DataSink& sink) {
                                       // The gap also comes before the end of the stream: three
                                       // chunks mean three sleeps, two between chunks and one
                                       // before done. An empty list ends at once.
                                       if (*next > 0) std::this_thread::sleep_for(gap);
                                       if (*next == chunks.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string& c = chunks[(*next)++];
                                       sink.write(c.data(), c.size());
                                       return true;
                                     });
  };
}

// fn runs with the mutex held, so it must not call methods that lock it, such as On, Requests or
// ModelCopy.
void TestHub::WithModel(const std::function<void(Model&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(model_);
}

TestHub::Model TestHub::ModelCopy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_;
}

// Valid only when the options asked for tunnels without TLS; otherwise there is no object to refer
// to.
TunnelHub& TestHub::tunnels() { return *tunnels_; }

bool TestHub::ToolKeyOk(const std::string& key) const {
  // Without this check an empty key would match an empty tool_key option.
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Comes before both comparisons, so the flag refuses the fixed key as well as the issued ones.
  if (model_.refuse_tool_keys) return false;
  if (key == options_.tool_key) return true;
  for (const Key& k : model_.keys)
    if (k.key == key) return true;
  return false;
}

// Later calls return the same gateway without serving it again. ServeOn is called after the lock
// is released, since registering a route on this hub needs that lock.
McpGateway& TestHub::ServeMcpGateway() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gateway_) return *gateway_;
    gateway_ = std::make_unique<McpGateway>([this](const std::string& k) { return ToolKeyOk(k); });
  }
  gateway_->ServeOn(*this);
  return *gateway_;
}

void TestHub::ServeModel() {
  auto answer = [](httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  };
  // Every procedure of the model checks the session cookie first.
  auto On = [this](const std::string& method, const std::string& path, Handler h) {
    // The qualified name is needed because the local On hides the member. The required cookie is
    // read on each request, so a change to the model applies from the next one; an empty value
    // turns the check off.
    TestHub::On(method, path, [this, h](const HubRequest& req, httplib::Response& res) {
      std::string need = ModelCopy().require_cookie;
      // A substring test, so the required cookie may stand anywhere among others in the header.
      if (!need.empty() && req.Header("Cookie").find(need) == std::string::npos) {
        res.status = 401;
        res.set_content(ProcedureError("UNAUTHORIZED"), "application/json");
        return;
      }
      h(req, res);
    });
  };
  On("GET", "/api/trpc/me.get", [this, answer](const HubRequest&, httplib::Response& res) {
    Model m = ModelCopy();
    answer(res, 200,
           ProcedureAnswer({{"id", m.user_id}, {"space", {{"id", m.space_id}}}}, m.shape));
  });
  On("POST", "/api/trpc/space.api.createApiKey",
     [this, answer](const HubRequest& req, httplib::Response& res) {
       Json in = Json::parse(req.body, nullptr, false);
       Key k;
       Shape shape;
       {
         std::lock_guard<std::mutex> lock(mu_);
         // Taking the number and storing the key under one lock gives parallel requests different
         // keys. Number 3 gives "id-3" and "key-3".
         int n = model_.next_key++;
         k = {"id-" + std::to_string(n), in.value("name", ""),
              "2026-12-20T10:00:0" + std::to_string(n) + "Z", "key-" + std::to_string(n)};
         model_.keys.push_back(k);
         shape = model_.shape;
       }
       answer(res, 200, ProcedureAnswer({{"id", k.id}, {"key", k.key}}, shape));
     });
  On("GET", "/api/trpc/space.api.getApiKeys",
     [this, answer](const HubRequest& req, httplib::Response& res) {
       Json in = Json::parse(req.input, nullptr, false);
       Model m = ModelCopy();
       // Input that is wrapped when the model expects it bare, or the reverse, gets an empty list
       // with status 200 rather than an error. Input that does not parse counts as bare.
       bool wrapped = in.is_object() && in.contains("json");
       Json rows = Json::array();
       if (wrapped == m.keys_input_wrapped)
         for (const Key& k : m.keys)
           rows.push_back({{"id", k.id}, {"name", k.name}, {"createdAt", k.created_at}});
       answer(res, 200, ProcedureAnswer(rows, m.shape));
     });
  On("POST", "/api/trpc/space.api.deleteApiKey",
     [this, answer](const HubRequest& req, httplib::Response& res) {
       Json in = Json::parse(req.body, nullptr, false);
       std::string id = in.is_object() ? in.value("id", "") : "";
       Shape shape;
       {
         std::lock_guard<std::mutex> lock(mu_);
         // An unknown id removes nothing, and the answer is still ok.
         std::erase_if(model_.keys, [&](const Key& k) { return k.id == id; });
         shape = model_.shape;
       }
       answer(res, 200, ProcedureAnswer({{"ok", true}}, shape));
     });
  On("GET", "/api/trpc/space.mySpaces", [this, answer](const HubRequest&, httplib::Response& res) {
    Model m = ModelCopy();
    answer(res, 200, ProcedureAnswer(m.spaces, m.shape));
  });
  On("POST", "/api/upload", [this](const HubRequest&, httplib::Response& res) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts down under the lock, so each refused upload uses up exactly one refusal: with 2
      // set, the first two uploads are refused and the third gets the lines.
      if (model_.upload_refusals > 0) {
        --model_.upload_refusals;
        res.status = model_.upload_refusal_status;
        res.set_content(model_.upload_refusal_body, "text/plain");
        return;
      }
      lines = model_.upload_lines;
    }
    std::string body;
    // Every line ends in a newline, the last one too: "a" and "b" become "a\nb\n".
    for (const auto& line : lines) body += line + "\n";
    res.set_content(body, "application/x-ndjson");
  });
}

}  // namespace kolm::testing
