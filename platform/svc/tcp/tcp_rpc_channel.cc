/*
 * Turns a protobuf stub call into an RpcFrame sent on a TcpClient. A call with neither response
 * nor closure is one-way: it is sent if the link is up and dropped otherwise, and nobody is told.
 * A two-way call is registered with the client's TcpRpcRespProcessor, which gives it its call id
 * and completes it later. Every failure found here is reported through FailLater, which posts to
 * the client's I/O context, so the closure never runs inside CallMethod.
 */
#include "platform/svc/tcp/tcp_rpc_channel.h"

#include <boost/asio/post.hpp>
#include <glog/logging.h>

#include "platform/common/work_meter.h"
#include "platform/svc/rpc_status_controller.h"
#include "platform/svc/tcp/frame_codec.h"

void TcpRpcChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                               google::protobuf::RpcController* controller,
                               const google::protobuf::Message* request,
                               google::protobuf::Message* response,
                               google::protobuf::Closure* done) {
  const bool one_way = response == nullptr && done == nullptr;
  kyv::WorkScope encoding(kyv::WorkKind::kRpcRequestEncode);
  kyv::RpcFrame frame;
  frame.set_kind(one_way ? kyv::RpcFrame::ONE_WAY : kyv::RpcFrame::REQUEST);
  frame.set_service(method->service()->full_name());
  frame.set_method_index(method->index());
  if (request && !request->SerializeToString(frame.mutable_payload())) {
    LOG(WARNING) << "TCP RPC " << method->full_name() << ": request not serializable";
    // A one-way call gets only the log line: it has no closure to run.
    if (!one_way) FailLater(controller, done, SYSERR_RPC_BAD_REQUEST, "request not serializable");
    return;
  }
  // The call id, set below, takes at most 11 more bytes.
  if (frame.ByteSizeLong() + 11 > kyv::kMaxFrameBytes) {
    LOG(WARNING) << "TCP RPC " << method->full_name() << ": request of "
                 << frame.payload().size() << " bytes over the frame limit";
    if (!one_way) FailLater(controller, done, SYSERR_RPC_BAD_REQUEST, "request too large");
    return;
  }

  if (one_way) {
    if (!client_->connected()) {
      VLOG(1) << "TCP RPC " << method->full_name() << ": link down, one-way call dropped";
      return;
    }
    client_->Send(frame);
    return;
  }

  // dynamic_cast yields null for any other controller or processor type; both kinds are required
  // because AddCall takes a TcpClientRpcController and reads its timeout.
  auto* tcp_controller = dynamic_cast<TcpClientRpcController*>(controller);
  auto* processor = dynamic_cast<TcpRpcRespProcessor*>(client_->processor());
  if (!tcp_controller || !processor) {
    LOG(ERROR) << "TCP RPC " << method->full_name()
               << ": two-way call needs a TcpClientRpcController and a TcpRpcRespProcessor";
    FailLater(controller, done, SYSERR_RPC_BAD_REQUEST, "unsupported controller or processor");
    return;
  }
  if (!client_->connected()) {
    FailLater(controller, done, SYSERR_RPC_CONN_DOWN, "connection down");
    return;
  }
  // The call is registered before it is sent, so an answer can find it. If Send fails,
  // FailCallLater completes the call from the I/O context, and its deadline is cancelled there.
  const uint64_t id = processor->AddCall(client_, tcp_controller, response, done);
  frame.set_call_id(id);
  if (!client_->Send(frame)) processor->FailCallLater(id, SYSERR_RPC_CONN_DOWN, "send failed");
}

void TcpRpcChannel::FailLater(google::protobuf::RpcController* controller,
                              google::protobuf::Closure* done, Syserr code,
                              const std::string& text) {
  // controller and done are captured as raw pointers, so they must stay valid until the posted
  // task runs.
  boost::asio::post(client_->io_context(), [controller, done, code, text] {
    // An RpcStatusController also records the Syserr code; any other controller gets only the
    // text.
    if (auto* status = dynamic_cast<kyv::RpcStatusController*>(controller)) {
      status->SetFailed(code, text);
    } else if (controller) {
      controller->SetFailed(text);
    }
    if (done) done->Run();
  });
}
