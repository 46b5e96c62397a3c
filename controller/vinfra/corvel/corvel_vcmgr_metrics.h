// Metrics of the calls to the vCenter manager, by method: calls and their outcomes
// (kyv_vcmgr_calls_total{method,outcome}) and latencies (kyv_vcmgr_call_duration_seconds{method}).
// The outcome is the answer's status (CORVEL_SUCCESS, CORVEL_FAILURE, ...), "answered" for an
// answer without one, "no_answer" when the call failed (deadline passed, link down) and "sent"
// for one-way calls.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/callback.h>

#include <string>

class TcpClientRpcController;

// The name of the vCenter manager's method whose input is `request` (its type name when no
// method takes it).
const std::string& VcMgrMethodName(const google::protobuf::Descriptor* request);

// A self-deleting closure that records the outcome and latency of the call `controller`
// carries (its answer in `response`), then runs `done`.
google::protobuf::Closure* CountedVcMgrCall(const std::string& method,
                                            TcpClientRpcController* controller,
                                            const google::protobuf::Message* response,
                                            google::protobuf::Closure* done);

// Records a one-way call.
void CountVcMgrOneWay(const std::string& method);
