/*
 * Ties the listener, the token, the state owner and the route table together. Start builds the
 * parts in a fixed order, hooks, routes and steps are added next, and Serve hands the listener
 * three callbacks that refer back to this object. A request meets needs_worker first and is then
 * answered by the prepared bytes or by Dispatch, which looks up the path, checks the token and
 * runs the handler or looks for a page. The route table is read without a lock, so it must be
 * complete before Serve.
 */
#include "local/server/server.h"

#include "base/random.h"
#include "base/text.h"

namespace kolm::local {
namespace {

const char kUnauthorized[] = "nicht berechtigt";

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const EmbeddedTree* pages,
                                              StateOwner::ChangeHook on_change,
                                              std::shared_ptr<CredentialStore> secrets) {
  std::unique_ptr<Server> s(new Server());
  auto front = HttpFront::Bind(FrontLimits{});
  // On a failure here the half-built server goes through its destructor, where Stop copes with a
  // null front_.
  if (!front.ok()) return front.error();
  s->front_ = std::move(front).value();
  s->port_ = s->front_->port();
  auto token = RandomHex(16);
  if (!token.ok()) return token.error();
  s->owner_ = std::make_unique<StateOwner>(std::move(on_change), std::move(secrets));
  s->token_ = std::move(token).value();
  // Kept as a bare pointer, so the tree must outlive the server; with null, page requests end in a
  // 404.
  s->pages_ = pages;
  s->InitSnapshotCache();
  s->AddCoreSnapshotParts();
  s->RegisterRoutes();
  return s;
}

Server::~Server() {
  Stop();
}

void Server::Serve() {
  HttpFront::Handlers h;
  // Only an authorised API call is read whole and given a worker; pages and refusals are
  // answered at once and their bodies never read.
  h.needs_worker = [this](const FrontRequest& req) {
    return req.has_token && routes_.count(req.api.path) > 0 &&
           ConstantTimeEquals(req.token, token_);
  };
  h.answer = [this](const FrontRequest& req) {
    return Dispatch(req.api, req.token, req.has_token);
  };
  // Only ever for requests needs_worker took, so the token has been checked.
  h.ready = [this](const FrontRequest& req) -> std::shared_ptr<const std::string> {
    if (req.api.method != "GET" || req.api.path != "/api/state") return nullptr;
    return ReadyStateAnswer();
  };
  StartSnapshotCache();
  front_->Serve(std::move(h));
}

void Server::Stop() {
  if (front_) front_->Stop();
}

std::string Server::Endpoint() const {
  return TrimAddress(ShellEndpoint());
}

std::string Server::ShellEndpoint() const {
  return hooks_.endpoint ? hooks_.endpoint() : std::string();
}

std::string Server::URL(std::string_view page, std::string_view section) const {
  std::string query;
  if (!section.empty()) query = "section=" + FormEscape(section) + "&";
  query += "token=" + FormEscape(token_);
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(page) + "?" + query;
}

void Server::SetHooks(Hooks hooks) {
  // Copied before the move below empties hooks.
  owner_->set_cookies(hooks.cookies);
  owner_->SetNotifyHook(hooks.notify);
  hooks_ = std::move(hooks);
  owner_->mu.Touch();  // a snapshot built without these hooks is no longer the answer
}

void Server::AddRoute(std::string path, Handler handler) {
  // A second handler for the same path replaces the first.
  routes_[std::move(path)] = std::move(handler);
}

void Server::AddStartupStep(StartupPhase phase, std::function<void()> step) {
  startup_steps_.emplace(phase, std::move(step));
}

void Server::AddEndStep(std::function<void()> step) {
  end_steps_.push_back(std::move(step));
}

void Server::RunEndSteps() {
  for (auto& step : end_steps_) step();
}

void Server::RunStartup() {
  for (auto& [phase, step] : startup_steps_) step();
}

ApiResponse Server::Dispatch(const ApiRequest& req, std::string_view token_header, bool has_token) {
  // The path is looked up before the token is checked: without a token an unknown path gives 404,
  // a known one 401.
  auto route = routes_.find(req.path);
  if (route == routes_.end()) return ServeStatic(req);
  if (!has_token || !ConstantTimeEquals(token_header, token_)) return ErrorJSON(401, kUnauthorized);
  return route->second(req);
}

ApiResponse Server::ServeStatic(const ApiRequest& req) const {
  std::string_view path = req.path;
  // One slash is dropped: "/" ends up as index.html, "/../desktop.json" is looked up as
  // "../desktop.json".
  if (StartsWith(path, "/")) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const EmbeddedFile* f = pages_ ? pages_->Find(path) : nullptr;
  if (!f) return ApiResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  return ApiResponse{200, std::string(ContentTypeFor(f->path)), std::string(f->data)};
}

}  // namespace kolm::local
