/*
 * Tracks two-way calls in calls_, keyed by ids from a counter that starts at 1. Each call leaves
 * the map by exactly one path: ProcessResponse when its answer arrives on the same client,
 * Complete when its deadline fires or a FailCallLater task runs, or ConnectionDown when its link
 * drops. Any later path finds no entry and returns. Each path cancels the call's deadline handle
 * before Finish sets the controller's failure and runs the closure.
 */
#include "platform/svc/tcp/tcp_rpc_resp_processor.h"

#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/common/work_meter.h"
#include "platform/svc/tcp/tcp_client.h"

TcpRpcRespProcessor::TcpRpcRespProcessor() = default;

TcpRpcRespProcessor::~TcpRpcRespProcessor() {
  if (!calls_.empty()) {
    LOG(WARNING) << "TCP RPC response processor destroyed with " << calls_.size()
                 << " calls pending; their closures will not run";
  }
}

uint64_t TcpRpcRespProcessor::AddCall(TcpClient* client, TcpClientRpcController* controller,
                                      google::protobuf::Message* response,
                                      google::protobuf::Closure* done) {
  // Ids only grow, so a late answer to a completed call finds no entry instead of matching a newer
  // call.
  const uint64_t id = next_id_++;
  Call& call = calls_[id];
  call.client = client;
  call.controller = controller;
  call.response = response;
  call.done = done;
  call.sent = std::chrono::steady_clock::now();
  // With no controller, or a timeout of 0 or less, no deadline is armed; the call then waits for
  // its answer or for its link to drop.
  const int timeout_sec = controller ? controller->timeout_in_sec() : 0;
  if (timeout_sec > 0) {
    // The handle belongs to the call, so the timer cannot fire once the call is over.
    call.deadline = kyv::GetClock().Schedule(client->io_context(), std::chrono::seconds(timeout_sec),
                                             [this, id] { Complete(id, SYSERR_RPC_TIMED_OUT, "timed out"); });
  }
  return id;
}

void TcpRpcRespProcessor::FailCallLater(uint64_t id, Syserr code, const std::string& text) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  // The weak reference lets the posted task see whether the processor was destroyed in the
  // meantime; Complete also ignores an id that another path has already completed.
  boost::asio::post(it->second.client->io_context(),
                    [this, alive = std::weak_ptr<char>(alive_), id, code, text] {
                      if (!alive.expired()) Complete(id, code, text);
                    });
}

void TcpRpcRespProcessor::Complete(uint64_t id, Syserr code, const std::string& text) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  // The entry is moved out and erased before Finish runs the closure, so a closure that adds new
  // calls changes the map only after this entry is gone.
  Call call = std::move(it->second);
  calls_.erase(it);
  call.deadline.reset();
  Finish(call, code, text);
}

void TcpRpcRespProcessor::Finish(Call& call, Syserr code, const std::string& text) {
  if (code != SYSERR_SUCCESS && call.controller) call.controller->SetFailed(code, text);
  if (call.done) call.done->Run();
}

bool TcpRpcRespProcessor::ProcessResponse(TcpClient* client, kyv::RpcFrame&& frame) {
  if (frame.kind() != kyv::RpcFrame::RESPONSE) {
    LOG(WARNING) << "TCP RPC client " << client->host() << ":" << client->port()
                 << ": unexpected frame of kind " << frame.kind() << " from the server";
    return false;
  }
  auto it = calls_.find(frame.call_id());
  // Checking the client keeps an answer on one connection from completing a call that was sent on
  // another client sharing this processor.
  if (it == calls_.end() || it->second.client != client) {
    VLOG(1) << "TCP RPC: response to call " << frame.call_id()
            << " that is not pending (late after a time-out?), dropped";
    return true;
  }
  Call call = std::move(it->second);
  calls_.erase(it);
  call.deadline.reset();
  kyv::AddWork(kyv::WorkKind::kRpcAnswerWait, std::chrono::steady_clock::now() - call.sent,
               frame.payload().size());
  if (frame.status() != SYSERR_SUCCESS) {
    // A status that is not a valid Syserr becomes SYSERR_RPC_FAILURE; its number still appears in
    // the default text when the peer sent no text.
    const Syserr code = Syserr_IsValid(frame.status()) ? static_cast<Syserr>(frame.status())
                                                       : SYSERR_RPC_FAILURE;
    std::string text = frame.error_text();
    if (text.empty()) text = "remote failure " + std::to_string(frame.status());
    Finish(call, code, text);
    return true;
  }
  bool parsed = true;
  // With a null response nothing is parsed: the payload is ignored, and the call succeeds.
  if (call.response) {
    kyv::WorkScope parsing(kyv::WorkKind::kRpcAnswerParse);
    // A partial parse followed by IsInitialized gives a missing required field the same failure as
    // bytes that do not parse.
    parsed = call.response->ParsePartialFromString(frame.payload()) &&
             call.response->IsInitialized();
  }
  kyv::WorkScope handling(kyv::WorkKind::kRpcAnswerHandle);
  Finish(call, parsed ? SYSERR_SUCCESS : SYSERR_RPC_FAILURE, parsed ? "" : "unparsable response");
  return true;
}

void TcpRpcRespProcessor::ConnectionDown(TcpClient* client) {
  // Collects every call of this client and cancels each deadline, so no timer can fire for a call
  // that has already left the map.
  auto lost = std::make_shared<std::vector<Call>>();
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second.client == client) {
      it->second.deadline.reset();
      lost->push_back(std::move(it->second));
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  if (lost->empty()) return;
  VLOG(1) << "TCP link to " << client->host() << ":" << client->port() << " down: failing "
          << lost->size() << " pending calls";
  // The calls no longer belong to the processor or the client: completing them needs neither.
  boost::asio::post(client->io_context(), [lost] {
    for (Call& call : *lost) Finish(call, SYSERR_RPC_CONN_DOWN, "connection down");
  });
}
