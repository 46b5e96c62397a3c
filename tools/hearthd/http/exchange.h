// One HTTP request and the one answer it gets: what a route handler is given.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kyv::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A request being served. The handler answers it exactly once, now or later (from a callback
// on the I/O context); later answers are ignored. The connection that asked may be gone by
// then: the answer is then dropped.
class Exchange {
 public:
  using Sender = std::function<void(Response)>;

  Exchange(Request request, Sender sender)
      : request_(std::move(request)), sender_(std::move(sender)) {}

  const Request& request() const { return request_; }
  // The path of the target, before any '?'.
  std::string path() const {
    const auto target = request_.target();
    return std::string(target.substr(0, target.find('?')));
  }
  // A path parameter of the matched route ({name}), percent-decoded; "" when absent.
  const std::string& param(const std::string& name) const {
    static const std::string kNone;
    auto it = params_.find(name);
    return it == params_.end() ? kNone : it->second;
  }
  void set_params(std::map<std::string, std::string> params) { params_ = std::move(params); }
  // The route template that matched ("/api/v1/clouds/{cloud}"), for logs and metrics.
  const std::string& route() const { return route_; }
  void set_route(std::string route) { route_ = std::move(route); }

  // Runs on every answer just before it is sent (to add headers, count it, ...).
  void set_on_respond(std::function<void(Response&)> hook) { on_respond_ = std::move(hook); }

  // Sends `response` (its version and keep-alive follow the request). Only the first call counts.
  // The answer to HEAD keeps its Content-Length but carries no body.
  void Respond(Response response) {
    if (!sender_) return;
    response.version(request_.version());
    response.keep_alive(request_.keep_alive() && response.keep_alive());
    response.prepare_payload();
    if (on_respond_) on_respond_(response);
    if (request_.method() == boost::beast::http::verb::head) response.body().clear();
    Sender send = std::move(sender_);
    sender_ = nullptr;
    send(std::move(response));
  }
  bool responded() const { return !sender_; }

 private:
  Request request_;
  Sender sender_;
  std::function<void(Response&)> on_respond_;
  std::map<std::string, std::string> params_;
  std::string route_;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(const ExchangePtr&)>;

}  // namespace kyv::http
