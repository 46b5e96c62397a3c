/*
 * Builds the VIValidateVcenter requests for a Cloud and sends them without waiting for the answer.
 * CallValidateVcenter heap-allocates a PendingValidation that holds the call's request, response
 * and controller together with the caller's continuation. The completion callback OnValidateDone
 * takes that allocation back, turns the controller's state into a ConnectorAnswer and passes it to
 * the continuation.
 */
#include "tools/hearthd/cloud_validation.h"

#include <google/protobuf/stubs/callback.h>

#include <memory>
#include <utility>

#include "platform/svc/svc_api.h"
#include "proto/corvel_service.pb.h"

namespace {

using ValidateApi = SvcApi<VIValidateVcenterReq, VIValidateVcenterRsp, CorvelService_Stub>;

// One call in flight: the call's objects and what to do with its outcome.
struct PendingValidation {
  explicit PendingValidation(int timeout_sec) : api(timeout_sec) {}
  ValidateApi api;
  std::function<void(const ConnectorAnswer&)> then;
};

void OnValidateDone(PendingValidation* pending) {
  // Taking ownership here frees the call objects when this function returns, which is after `then`
  // has run. The answer holds its own copy of the response, so nothing `then` keeps depends on the
  // freed objects.
  std::unique_ptr<PendingValidation> owned(pending);
  ConnectorAnswer answer;
  const SvcRpcController& controller = *owned->api.rpc_controller();
  // On failure only the error fields are filled, and `response` stays at its default.
  if (controller.Failed()) {
    answer.call_error = controller.error_code();
    answer.call_error_text = controller.ErrorText();
  } else {
    answer.answered = true;
    answer.response = *owned->api.response;
  }
  owned->then(answer);
}

}  // namespace

std::string CheckCloud(const Cloud& cloud) {
  // A Cloud without a vCenter configuration yields "", so callers that must skip such Clouds have
  // to test has_vcenter_configuration themselves. The URL is checked before the datacenter, so
  // when both are missing only the URL is reported.
  if (!cloud.has_vcenter_configuration()) return "";
  const vCenterConfiguration& vc = cloud.vcenter_configuration();
  if (vc.vcenter_url().empty()) return "the vCenter configuration has no vcenter_url";
  if (vc.datacenter().empty()) return "the vCenter configuration has no datacenter";
  return "";
}

VIValidateVcenterReq ValidationRequest(const Cloud& cloud) {
  const vCenterConfiguration& vc = cloud.vcenter_configuration();
  VIValidateVcenterReq req;
  VIAdminCredentials* admin = req.mutable_admin();
  admin->set_vcenter_url(vc.vcenter_url());
  admin->set_name(vc.username());
  admin->set_password(vc.password());
  admin->set_privilege(vc.privilege());
  req.set_cloud_uuid(cloud.uuid());
  req.set_datacenter(vc.datacenter());
  // Optional fields are copied only when they are set, so an unset field stays unset in the
  // request instead of becoming an empty value.
  if (vc.has_management_network()) req.set_management_network(vc.management_network());
  if (vc.has_vcenter_template_se_location()) {
    req.set_vcenter_template_se_location(vc.vcenter_template_se_location());
  }
  return req;
}

VIValidateVcenterReq FlushRequest(const Cloud& cloud) {
  VIValidateVcenterReq req;
  req.mutable_admin()->set_vcenter_url("0.0.0.0");
  req.mutable_admin()->set_name(cloud.vcenter_configuration().username());
  req.set_cloud_uuid(cloud.uuid());
  req.set_datacenter("DELETE");
  return req;
}

void CallValidateVcenter(const VIValidateVcenterReq& request, int timeout_sec,
                         std::function<void(const ConnectorAnswer&)> then) {
  auto* pending = new PendingValidation(timeout_sec);  // freed by OnValidateDone
  pending->then = std::move(then);
  *pending->api.request = request;
  // The channel completes the call exactly once: the answer, the deadline or no subscriber.
  pending->api.rpc_stub()->VIValidateVcenter(pending->api.rpc_controller(), pending->api.request,
                                             pending->api.response,
                                             google::protobuf::NewCallback(&OnValidateDone, pending));
}
