/*
 * Records the outcome and latency of calls to the vCenter manager in two telemetry families. For a
 * two-way call, CountedVcMgrCall wraps `done` in a record of the method, controller, response and
 * start time; when the transport runs it, Finish computes the elapsed seconds, picks the outcome,
 * records both, frees the record and runs `done`. One-way calls only add to the "sent" counter.
 * The families are declared on first use, and method names are resolved once per request type and
 * cached.
 */
#include "controller/vinfra/corvel/corvel_vcmgr_metrics.h"

#include <map>

#include "platform/common/clock.h"
#include "platform/common/telemetry.h"
#include "platform/svc/tcp/tcp_client_rpc_controller.h"
#include "proto/vcenter_mgr.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

constexpr char kCalls[] = "kyv_vcmgr_calls_total";
constexpr char kDurations[] = "kyv_vcmgr_call_duration_seconds";

// The static flag makes the families be declared once, on the first recorded call.
void Declare() {
  static bool declared = false;
  if (declared) return;
  declared = true;
  kyv::Telemetry& t = kyv::Telemetry::Get();
  t.Declare(kCalls, kyv::Telemetry::Kind::kCounter,
            "Calls to the vCenter manager, by method and outcome (the answer's status, "
            "no_answer, sent)");
  t.Declare(kDurations, kyv::Telemetry::Kind::kHistogram,
            "Time from a call to the vCenter manager to its answer (or its failure)",
            kyv::Telemetry::CallSeconds());
}

// The answer's status, by name, when it has one.
std::string Outcome(const google::protobuf::Message* response) {
  // Only a singular enum field named status gives a name such as CORVEL_SUCCESS; any other
  // response counts as "answered".
  if (response == nullptr) return "answered";
  const FieldDescriptor* f = response->GetDescriptor()->FindFieldByName("status");
  if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_ENUM || f->is_repeated()) {
    return "answered";
  }
  return response->GetReflection()->GetEnum(*response, f)->name();
}

struct Counted {
  std::string method;
  TcpClientRpcController* controller;
  const google::protobuf::Message* response;
  google::protobuf::Closure* done;
  int64_t start_ns;
};

void Finish(Counted* c) {
  const double seconds = static_cast<double>(kyv::GetClock().NowNanos() - c->start_ns) / 1e9;
  // Failed() is checked first, so a failed call counts as no_answer rather than by the status an
  // unfilled response holds.
  const std::string outcome = c->controller->Failed() ? "no_answer" : Outcome(c->response);
  kyv::Telemetry& t = kyv::Telemetry::Get();
  t.Add(kCalls, {{"method", c->method}, {"outcome", outcome}});
  // A negative elapsed time is recorded as 0.
  t.Observe(kDurations, {{"method", c->method}}, seconds < 0 ? 0 : seconds);
  // `done` is copied out because `c` is deleted first; it runs last since it may free the
  // controller and response `c` points at.
  google::protobuf::Closure* done = c->done;
  delete c;
  done->Run();  // may free the controller and the response
}

}  // namespace

const std::string& VcMgrMethodName(const google::protobuf::Descriptor* request) {
  static std::map<const google::protobuf::Descriptor*, std::string> names;
  auto it = names.find(request);
  if (it != names.end()) return it->second;
  std::string name = request->name();
  const auto* service = vCenterMgrService::descriptor();
  for (int i = 0; i < service->method_count(); ++i) {
    // The first method taking this input type gives the name, e.g. VIValidateVcenterReq gives
    // "ValidateVcenter"; otherwise the type name stays.
    if (service->method(i)->input_type() == request) {
      name = service->method(i)->name();
      break;
    }
  }
  // A std::map node does not move, so the returned reference stays valid for later calls.
  return names.emplace(request, name).first->second;
}

google::protobuf::Closure* CountedVcMgrCall(const std::string& method,
                                            TcpClientRpcController* controller,
                                            const google::protobuf::Message* response,
                                            google::protobuf::Closure* done) {
  Declare();
  // The start time is taken before the stub call, so the latency includes sending.
  auto* c = new Counted{method, controller, response, done, kyv::GetClock().NowNanos()};
  return google::protobuf::NewCallback(&Finish, c);
}

void CountVcMgrOneWay(const std::string& method) {
  Declare();
  kyv::Telemetry::Get().Add(kCalls, {{"method", method}, {"outcome", "sent"}});
}
