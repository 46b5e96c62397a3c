/*
 * Serves request frames that arrive on a TCP connection. ProcessRequest checks the frame's kind,
 * service name and method index, parses the payload into the method's request type, applies the
 * optional check and hands the call to that service's SvcRequestProcessor. Reject answers each
 * failed check with SYSERR_RPC_BAD_REQUEST on a REQUEST frame and only logs it for a ONE_WAY
 * frame. SendResult builds the RESPONSE once the service completes the call. ProcessRequest
 * returns false only for a frame that is neither REQUEST nor ONE_WAY.
 */
#include "platform/svc/tcp/tcp_rpc_req_processor.h"

#include <glog/logging.h>

#include <utility>

#include "platform/common/work_meter.h"
#include "platform/svc/tcp/frame_codec.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

// At most this much of a name the peer sent goes into a log line or an error answer.
constexpr size_t kMaxQuotedBytes = 128;

// Names sent by the peer are escaped and cut to kMaxQuotedBytes, so a name cannot add lines to the
// log or bloat an error answer.
std::string Quoted(const std::string& text) {
  return "'" + kyv::PeerText(text, kMaxQuotedBytes) + "'";
}

// Answers a request with a failure; for a one-way frame only logs it.
void Reject(const kyv::RpcFrame& frame, const kyv::FramePeer& peer, const std::string& text) {
  LOG(WARNING) << "TCP RPC server: " << text << " (call " << frame.call_id() << ")";
  // Only a REQUEST frame has a caller waiting for an answer; any other kind is only logged.
  if (frame.kind() != kyv::RpcFrame::REQUEST) return;
  kyv::RpcFrame answer;
  answer.set_call_id(frame.call_id());
  answer.set_kind(kyv::RpcFrame::RESPONSE);
  answer.set_status(SYSERR_RPC_BAD_REQUEST);
  answer.set_error_text(text);
  peer.Send(answer);
}

void SendResult(uint64_t call_id, const kyv::FramePeer& peer, const SvcRpcController& controller,
                const google::protobuf::Message& response) {
  kyv::RpcFrame answer;
  answer.set_call_id(call_id);
  answer.set_kind(kyv::RpcFrame::RESPONSE);
  // A failed controller takes precedence over the response: its code and text are sent, and the
  // payload stays empty.
  if (controller.Failed()) {
    answer.set_status(controller.error_code());
    answer.set_error_text(controller.ErrorText());
  } else if (!response.SerializeToString(answer.mutable_payload()) ||
             answer.ByteSizeLong() > kyv::kMaxFrameBytes) {
    LOG(WARNING) << "TCP RPC server: response " << response.GetTypeName() << " of call "
                 << call_id << " not serializable or too large";
    answer.clear_payload();
    answer.set_status(SYSERR_RPC_FAILURE);
    answer.set_error_text("response not serializable or too large");
  }
  peer.Send(answer);  // dropped if the connection is gone
}

}  // namespace

TcpRpcReqProcessor::TcpRpcReqProcessor() = default;
TcpRpcReqProcessor::~TcpRpcReqProcessor() = default;

bool TcpRpcReqProcessor::register_service(google::protobuf::Service* service) {
  const std::string& name = service->GetDescriptor()->full_name();
  // Services are keyed by full name, the same string that ProcessRequest matches against a frame's
  // service field.
  if (services_.count(name)) {
    LOG(WARNING) << "TCP RPC server: service " << name << " is already registered";
    return false;
  }
  services_.emplace(name, std::make_unique<SvcRequestProcessor>(service));
  return true;
}

bool TcpRpcReqProcessor::ProcessRequest(kyv::RpcFrame&& frame, const kyv::FramePeer& peer) {
  if (frame.kind() != kyv::RpcFrame::REQUEST && frame.kind() != kyv::RpcFrame::ONE_WAY) {
    LOG(WARNING) << "TCP RPC server: frame of kind " << frame.kind() << " is not a request";
    return false;
  }
  auto it = services_.find(frame.service());
  if (it == services_.end()) {
    Reject(frame, peer, "unknown service " + Quoted(frame.service()));
    return true;
  }
  SvcRequestProcessor& processor = *it->second;
  const google::protobuf::ServiceDescriptor* service = processor.service()->GetDescriptor();
  // method_index comes from the peer, so a negative or out-of-range index is refused before
  // service->method is indexed with it.
  if (frame.method_index() < 0 || frame.method_index() >= service->method_count()) {
    Reject(frame, peer,
           "unknown method index " + std::to_string(frame.method_index()) + " of " +
               service->full_name());
    return true;
  }
  const google::protobuf::MethodDescriptor* method = service->method(frame.method_index());
  std::unique_ptr<google::protobuf::Message> request(
      processor.service()->GetRequestPrototype(method).New());
  // Parsed partially, then checked: a missing required field is the peer's fault, not ours.
  bool parsed;
  {
    kyv::WorkScope parsing(kyv::WorkKind::kRpcRequestParse, frame.payload().size());
    parsed = request->ParsePartialFromString(frame.payload()) && request->IsInitialized();
  }
  if (!parsed) {
    Reject(frame, peer, "unparsable " + request->GetTypeName() + " for " + method->full_name());
    return true;
  }
  if (check_) {
    const std::string refusal = check_(*method, *request);
    if (!refusal.empty()) {
      Reject(frame, peer, method->full_name() + ": " + refusal);
      return true;
    }
  }
  // on_done stays empty for a ONE_WAY frame. For a REQUEST it captures the call id and a copy of
  // the peer, so the answer can still be sent after this function has returned.
  SvcRequestProcessor::CallDone on_done;
  if (frame.kind() == kyv::RpcFrame::REQUEST) {
    on_done = [call_id = frame.call_id(), peer](const SvcRpcController& controller,
                                               const google::protobuf::Message& response) {
      SendResult(call_id, peer, controller, response);
    };
  }
  // Ownership of the parsed request passes to the dispatcher.
  processor.Dispatch(method, std::move(request), std::move(on_done));
  return true;
}
