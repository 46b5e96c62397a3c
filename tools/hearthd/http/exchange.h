// One HTTP request and the one answer it gets: what a route handler is given. Instead of one
// answer, a handler may open a stream of server-sent events (text/event-stream) on it.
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

// A stream of server-sent events on one connection. The connection holds what is queued; the
// stream object may outlive it (Send then returns false).
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues `text` (whole events, each ending in a blank line) for the client. False, with
  // nothing queued, once the stream is closed. A client that falls more than the server's
  // stream buffer behind is cut off (the stream closes).
  virtual bool Send(const std::string& text) = 0;
  // Ends the stream: the connection closes once what is queued is sent.
  virtual void End() = 0;
  virtual bool open() const = 0;
  // Runs once when the stream closes for any reason (the client went away or was too slow, the
  // server stopped, End). Set it right after opening; the stream is open then.
  virtual void set_on_close(std::function<void()> on_close) = 0;
};
using EventStreamPtr = std::shared_ptr<EventStream>;

// A request being served. The handler answers it exactly once, now or later (from a callback
// on the I/O context); later answers are ignored. The connection that asked may be gone by
// then: the answer is then dropped.
class Exchange {
 public:
  using Sender = std::function<void(Response)>;
  // Sends a stream's head (status and fields, no body) and returns the stream.
  using Streamer = std::function<EventStreamPtr(Response)>;

  Exchange(Request request, Sender sender, Streamer streamer = nullptr)
      : request_(std::move(request)), sender_(std::move(sender)), streamer_(std::move(streamer)) {}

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
    streamer_ = nullptr;  // it holds the connection too
    send(std::move(response));
  }
  bool responded() const { return !sender_; }

  // Answers with `head` (200 and its fields; Content-Type text/event-stream and the caching
  // fields are set here) and opens a stream of events on the connection, which then serves
  // nothing else and closes when the stream ends. Null when the exchange was answered already
  // or cannot stream (HEAD, or a connection that went away: the stream is then closed).
  EventStreamPtr OpenStream(Response head) {
    if (!sender_ || !streamer_ || request_.method() == boost::beast::http::verb::head) {
      return nullptr;
    }
    head.version(request_.version());
    head.set(boost::beast::http::field::content_type, "text/event-stream");
    head.set(boost::beast::http::field::cache_control, "no-store");
    head.keep_alive(false);
    head.body().clear();
    if (on_respond_) on_respond_(head);
    sender_ = nullptr;
    Streamer open = std::move(streamer_);
    streamer_ = nullptr;
    return open(std::move(head));
  }

 private:
  Request request_;
  Sender sender_;
  Streamer streamer_;
  std::function<void(Response&)> on_respond_;
  std::map<std::string, std::string> params_;
  std::string route_;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(const ExchangePtr&)>;

}  // namespace kyv::http
