/*
 * Hands one queued call to the wrapped protobuf Service and reports its outcome through the
 * caller's CallDone. Dispatch puts the controller, request, response and on_done into one heap
 * ServedCall. It first checks that the method belongs to the wrapped service and that the request
 * exists and has the method's input type. A call that fails the check is failed at once; one that
 * passes goes to Service::CallMethod with a closure. Both paths end in FinishServedCall, which
 * takes the call back, runs on_done and frees it; on the served path that closure is the only
 * thing that frees it.
 */
#include "platform/svc/svc_request_processor.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/stubs/callback.h>

#include <utility>

#include "platform/common/work_meter.h"

namespace {

// Everything a served call needs until the service completes it.
struct ServedCall {
  SvcRpcController controller;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;
  SvcRequestProcessor::CallDone on_done;
};

// Takes ownership first, so the call is freed even when on_done is empty; on_done reads the
// controller and response while they are still alive.
void FinishServedCall(ServedCall* call) {
  std::unique_ptr<ServedCall> owned(call);
  if (owned->on_done) owned->on_done(owned->controller, *owned->response);
}

}  // namespace

SvcRequestProcessor::SvcRequestProcessor(google::protobuf::Service* service) : service_(service) {}

void SvcRequestProcessor::Dispatch(const google::protobuf::MethodDescriptor* method,
                                   std::unique_ptr<google::protobuf::Message> request,
                                   CallDone on_done) {
  auto call = std::make_unique<ServedCall>();
  call->on_done = std::move(on_done);
  // All three must hold before the service sees the call: the method is one of this service's, a
  // request was given, and it is exactly the method's input type.
  if (method->service() != service_->GetDescriptor() || !request ||
      request->GetDescriptor() != method->input_type()) {
    // Generated services cast the request blindly (and abort on a foreign method): never hand
    // them one.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type());
    // Without a generated prototype for the output type the response falls back to Empty, so
    // on_done always has a response to read on this path.
    if (prototype) call->response.reset(prototype->New());
    if (!call->response) call->response = std::make_unique<google::protobuf::Empty>();
    call->controller.SetFailed(SYSERR_RPC_BAD_REQUEST,
                               "method " + method->full_name() + " is not served by " +
                                   service_->GetDescriptor()->full_name());
    // The rejected call completes before Dispatch returns.
    FinishServedCall(call.release());
    return;
  }
  call->response.reset(service_->GetResponsePrototype(method).New());
  call->request = std::move(request);
  google::protobuf::Closure* done =
      google::protobuf::NewCallback(&FinishServedCall, call.get());
  call->controller.set_callback(done);
  // From here the closure owns the call; the controller also keeps it through set_callback.
  ServedCall* raw = call.release();  // freed by `done`
  kyv::WorkScope handling(kyv::WorkKind::kRpcRequestHandle);
  service_->CallMethod(method, &raw->controller, raw->request.get(), raw->response.get(), done);
}
