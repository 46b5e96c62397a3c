// The configuration layer's side of the vCenter connector's VIValidateVcenter: what is sent for
// a Cloud that is written or deleted, and the asynchronous call over the task queue.
#pragma once

#include <functional>
#include <string>

#include "proto/config.pb.h"
#include "proto/syserr.pb.h"
#include "proto/vcenter_mgr.pb.h"

// The outcome of one VIValidateVcenter call.
struct ConnectorAnswer {
  // True when the connector completed the call; `response` is then its answer.
  bool answered = false;
  // Otherwise why not: SYSERR_RPC_TIMED_OUT, SYSERR_RPC_NO_SUBSCRIBER, or the call's failure.
  Syserr call_error = SYSERR_SUCCESS;
  std::string call_error_text;
  VIValidateVcenterRsp response;
};

// Why `cloud` cannot be validated, or "" when it can: a vCenter configuration needs a
// vcenter_url and a datacenter. A Cloud without one is always fine.
std::string CheckCloud(const Cloud& cloud);

// The request that validates the vCenter configuration of `cloud` (which must have one).
VIValidateVcenterReq ValidationRequest(const Cloud& cloud);

// The request that makes the connector drop the inventory of `cloud` before its record is
// deleted: vCenter address 0.0.0.0 (never contacted) and datacenter "DELETE". No password.
VIValidateVcenterReq FlushRequest(const Cloud& cloud);

// Sends `request` to the connector's task queue (the process task queue must exist). `then`
// runs exactly once, on the queue's I/O context and never inside this call: with the answer,
// or with the failure when no connector is subscribed or none answered within `timeout_sec`
// seconds (> 0).
void CallValidateVcenter(const VIValidateVcenterReq& request, int timeout_sec,
                         std::function<void(const ConnectorAnswer&)> then);
