// SE VM creation: the request is checked against the connector's state, completed with the SE
// parameters and sent to the vCenter manager; its answer is counted on the host and reported to
// the SE manager (success) or the SE resource manager (failure, with the host quarantined).
#include <glog/logging.h>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_config_watchers.h"
#include "controller/vinfra/corvel/corvel_events.h"
#include "controller/vinfra/corvel/corvel_ids.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

// Used as the SE VM uuid in reports when no uuid is known: refusals, timeouts, and failed answers
// with an empty uuid.
constexpr char kUnknownSeVm[] = "Unknown";

// Ends a refused creation: reports it to the SE resource manager, answers the served call with
// the same status and closes the transaction without changes.
void RefuseCreate(Transaction* txn, const VICreateSEReq* request, VICreateSERsp* response,
                  google::protobuf::RpcController* controller, google::protobuf::Closure* done,
                  VCENTER_MGR_STATUS status, const std::string& text) {
  SeVmCreateStatus report;
  report.set_cookie(request->cookie());
  report.set_uuid(kUnknownSeVm);
  report.set_status(status);
  report.set_syserr(CorvelSeStatusSyserr(status));
  report.set_status_string(text);
  CorvelReportSeVmCreateStatus(report);
  txn->Abort(false);
  // The refusal still carries the requested SE VM name so the caller can match it.
  response->set_sevm_name(request->se_params().sevm_name());
  response->set_status(status);
  CorvelCompleteServedCall(controller, done);
}


// A distributed port group of fixed size whose ports are all taken.
bool NoFreePorts(const CorvelNWRuntime& nw) {
  // True only for a distributed, non-auto-expanding port group whose attached VM count equals its
  // port count; for example, 8 ports with 8 VMs is full. A standard or auto-expanding port group
  // never counts as full.
  return nw.dvs() && !nw.auto_expand() && nw.vm_uuids_size() == nw.num_ports();
}

// "se-" and the SE VM uuid without its colons: the SE's uuid at the SE manager.
std::string SeUuid(const std::string& sevm_uuid) {
  // For example, "ab:cd" becomes "se-abcd".
  std::string out = "se-";
  for (char c : sevm_uuid) {
    if (c != ':') out += c;
  }
  return out;
}

}  // namespace

// Checks run in order: cloud, injected fault, request limit, management network, free ports, then
// host. Each refusal answers the served call and reports to the SE resource manager. When every
// check passes, the call is answered with SEVM_SUCCESS right after forwarding, and the real
// outcome arrives later in vCenterCreateSEVMRsp.
void CorvelServiceImpl::VICreateSE(google::protobuf::RpcController* controller,
                                   const VICreateSEReq* request, VICreateSERsp* response,
                                   google::protobuf::Closure* done) {
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VICreateSE \n";
  auto* txn = new Transaction();
  // Captures by reference, and "return refuse(...)" both answers the call and ends the method.
  auto refuse = [&](VCENTER_MGR_STATUS status, const std::string& text) {
    RefuseCreate(txn, request, response, controller, done, status, text);
  };
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not retrive vCenter Cloud "
                                        << " for cloud : " << request->cloud_uuid();
    return refuse(SEVM_CREATE_FAILURE, "Could not retrieve vCenter Cloud");
  }
  // Stays SEVM_CREATE_FAILURE if the injection supplies no status.
  VCENTER_MGR_STATUS fault_status = SEVM_CREATE_FAILURE;
  if (CheckForFaultInject(CREATE_SE_CORVEL, &fault_status)) {
    // An injected "success" still fails the creation: a refusal never reads as success.
    fault_status = CorvelSeFailureStatus(fault_status, SEVM_CREATE_FAILURE);
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "FaultInject: Fail SE creation with status "
                                        << CorvelSeStatusName(fault_status);
    return refuse(fault_status,
                  "Injected fault: SE creation failed with " + CorvelSeStatusName(fault_status));
  }
  // Checked before vreq is allocated, so refusals up to here have nothing else to release.
  if (SeCreateLimitReached()) {
    return refuse(SEVM_CREATE_LIMIT_REACHED, "vCenter Service Engine Create Request Limit reached");
  }

  // From here on, each refusal deletes vreq before returning.
  auto* vreq = new VICreateSEVMReq();
  inv->FillAdminCredentials(vreq->mutable_admin());
  vreq->set_datacenter(inv->datacenter_uuid_);
  vreq->set_cloud_uuid(request->cloud_uuid());
  const std::string clone = RetrieveCloneSevm(inv->vcentercloud_uuid_);
  if (!clone.empty()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SEVM Template : " << clone;
    vreq->set_vcenter_sevm_name(clone);
  }
  VISeVmOvaParams* params = vreq->mutable_sevm_params();
  *params = request->se_params();
  // The cookie, cloud uuid and flag are appended to the requested internal string; for example,
  // "X" with cookie "ck" and cloud "c1" becomes "X:ck,KYVCLOUD_UUID:c1,KYVBACKWARDCOMP:True".
  params->set_vcenter_internal(request->se_params().vcenter_internal() + ":" + request->cookie() +
                               ",KYVCLOUD_UUID:" + inv->cloud_uuid_ + ",KYVBACKWARDCOMP:True");
  // The VM is powered on at creation only when no vNIC port groups are requested.
  vreq->set_poweron_sevm(request->vcenter_vnic_portgroups_size() == 0);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM Name     : " << params->sevm_name();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM Host     : " << params->vcenter_host();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM OVF Path : " << params->vcenter_ovf_path();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM Ctrl Ip  : " << params->controller_ip_addr();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM CPUs     : " << params->vcenter_num_se_cores();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE VM Mem      : " << params->vcenter_num_mem();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "RM cookie      : " << request->cookie();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "VM Folder      : " << params->vcenter_vm_folder();
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "SE Internal    : " << params->vcenter_internal();
  for (const auto& pg : request->vcenter_vnic_portgroups()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Vnic Portgroups : " << pg;
  }

  // A management network named in the request takes precedence over the cloud's configured one.
  const std::string mgmt_uuid = request->se_params().has_vcenter_se_mgmt_nw()
                                    ? request->se_params().vcenter_se_mgmt_nw()
                                    : RetrieveSeMgmtNw(inv->vcentercloud_uuid_);
  CorvelNWRuntime* mgmt = nullptr;
  if (CorvelInventoryRetrievePGinDbview(txn, mgmt_uuid, &mgmt) != SYSERR_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Management Network UUID : " << mgmt_uuid
                                        << " object not  present in datastore";
    delete vreq;
    return refuse(SEVM_CREATE_FAIL_NO_MGMT_NW,
                  "Management Network : " + mgmt_uuid + " not present in datastore");
  }
  const std::string ova_path = CorvelSeOvaPath(request->se_grp_uuid());
  if (NoFreePorts(*mgmt)) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "No Free Ports in Mgmt Nw : " << mgmt->name();
    delete vreq;
    return refuse(SEVM_CREATE_FAIL_NO_MGMT_NW_PORTS,
                  "No Free Ports in Management Network : " + mgmt->name());
  }
  // The host uuid is built from the cloud uuid and the vCenter host name. The host must exist in
  // the datastore, although its runtime is not changed here.
  const std::string host_uuid = AssignObjUUID(inv->cloud_uuid_, request->se_params().vcenter_host());
  CorvelHostRuntime* host = nullptr;
  if (CorvelInventoryRetrieveHostinDbview(txn, host_uuid, &host) != SYSERR_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not retrieve Host for : " << host_uuid;
    delete vreq;
    return refuse(SEVM_CREATE_NO_HOST, "Host : " + host_uuid + " not present in datastore");
  }
  // Only after every lookup has succeeded is the network's name, rather than its uuid, sent to the
  // manager.
  params->set_vcenter_se_mgmt_nw(mgmt->name());
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Management Network : " << mgmt->name();
  params->set_vcenter_ovf_path(ova_path);
  for (const auto& pg_uuid : request->vcenter_vnic_portgroups()) {
    CorvelNWRuntime* pg = nullptr;
    if (CorvelInventoryRetrievePGinDbview(txn, pg_uuid, &pg) != SYSERR_SUCCESS) {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG)
          << "Could not retrieve PG managed object Id for PG UUID : " << pg_uuid;
      // An unknown port group is skipped, so the creation goes ahead with fewer vNIC port groups
      // rather than being refused.
      continue;
    }
    vreq->add_vnic_portgroups(pg->managed_object_id());
  }
  // Lookups are done; the transaction is closed without writing, and mgmt and host are not read
  // after this.
  txn->Abort(false);

  auto cloud = CloudObjects::g_cloud_objs.find(request->cloud_uuid());
  // A cloud missing from g_cloud_objs, or a null entry, falls back to NON_APIC_MODE.
  const bool apic = cloud != CloudObjects::g_cloud_objs.end() && cloud->second != nullptr &&
                    cloud->second->config().has_apic_configuration();
  params->set_mode(apic ? APIC_MODE : NON_APIC_MODE);
  params->set_controller_cluster_uuid(controller_uuid_);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Controller Cluster UUID : " << controller_uuid_;

  // Counted before the call, so an answer delivered at once still finds its slot taken.
  ++num_outstanding_se_req_;
  // The context carries the served request to the answer handler, which reads it as ctx->request
  // and releases it with CorvelFreeApiCallWithRequest.
  CorvelApiCallback_* ctx = CorvelNewApiCallWithRequest(this, *request);
  CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::CreateSEVM, vreq, ctx, this,
                     &CorvelServiceImpl::vCenterCreateSEVMRsp);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Num Outstanding SE Create Req : "
                                      << num_outstanding_se_req_;
  // Once forwarded, later failures reach the caller only as reports, not through this response.
  response->set_sevm_name(request->se_params().sevm_name());
  response->set_status(SEVM_SUCCESS);
  CorvelCompleteServedCall(controller, done);
}

void CorvelServiceImpl::vCenterCreateSEVMRsp(VICreateSEVMRsp* rsp, CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const VICreateSEReq*>(ctx->request);
  // The guard keeps the counter from going below zero if more answers arrive than were counted.
  if (num_outstanding_se_req_ > 0) --num_outstanding_se_req_;
  // A transport failure is reported as a timed-out creation; no host is counted or quarantined,
  // and no transaction is opened.
  if (ctx->tcp_rpc_controller->Failed()) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "TCP RPC time out occured ";
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Num Outstanding SE Create Req pending : "
                                        << num_outstanding_se_req_;
    SeVmCreateStatus report;
    report.set_cookie(request->cookie());
    report.set_uuid(kUnknownSeVm);
    report.set_status(SEVM_CREATE_FAILURE);
    report.set_syserr(CorvelSeStatusSyserr(SEVM_CREATE_FAILURE));
    report.set_status_string("vCenter Create Request timed out");
    CorvelReportSeVmCreateStatus(report);
    CorvelFreeApiCallWithRequest<VICreateSEReq>(rsp, ctx);
    return;
  }
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Status : " << kyv::PeerText(rsp->status_string());
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Num Outstanding SE Create Req pending : "
                                      << num_outstanding_se_req_;
  // This refers into rsp, so it stays valid only until rsp is released at the end.
  const std::string& sevm_uuid = rsp->sevm_uuid();
  // The request's cloud stands in for an answer that names none, so the host is still found.
  const std::string& cloud_uuid = rsp->cloud_uuid().empty() ? request->cloud_uuid()
                                                            : rsp->cloud_uuid();
  const std::string host_uuid = AssignObjUUID(cloud_uuid, request->se_params().vcenter_host());
  auto* txn = new Transaction();
  CorvelHostRuntime* host = nullptr;
  // A missing host does not stop the report; only the success count or the quarantine is skipped.
  if (CorvelInventoryRetrieveHostinDbview(txn, host_uuid, &host) != SYSERR_SUCCESS) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not retrive Host " << host_uuid
                                        << " from datastore";
    host = nullptr;
  }
  if (rsp->status() == CORVEL_SUCCESS) {
    if (host != nullptr) {
      host->set_se_success_cnt(host->se_success_cnt() + 1);
      CorvelDbUpdateRuntime(txn, host);
    }
    TRACE(p_logger_, TRACE_LEVEL_DEBUG)
        << "SE VM : " << kyv::PeerText(rsp->sevm_name())
        << " creation successfull. No vNics needed. Sending a response to SE Mgr ";
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Need to send a Notification for to SE Mgr with Cookie : "
                                        << request->cookie() << " status = CORVEL_SUCCESS ";
    RPCRequest announce;
    // The SE is announced under the "se-" form of the VM uuid, with the group uuid used as both
    // its name and uuid.
    announce.set_uuid(SeUuid(sevm_uuid));
    ServiceEngineGroup* group = announce.mutable_resource()->mutable_service_engine_group();
    group->set_name(request->se_grp_uuid());
    group->set_uuid(request->se_grp_uuid());
    group->set_tenant_uuid(request->tenant_uuid());
    group->set_cloud_uuid(request->cloud_uuid());
    CorvelAnnounceSeVm(announce);
  } else {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Could not create SE VM : "
                                        << kyv::PeerText(rsp->sevm_name()) << " Status -> "
                                        << kyv::PeerText(rsp->status_string());
    // Given the status, status string, the cloud's vCenter user name and URL, so a failure can be
    // raised as an authentication event.
    CORVELGenAuthFailure(rsp->status(), rsp->status_string(),
                         CorvelInventoryGetVcenterUsername(request->cloud_uuid()),
                         rsp->vcenter_url());
    // A failure whose details are unset or read as success is reported as a plain failure.
    const VCENTER_MGR_STATUS status =
        rsp->has_details() ? CorvelSeFailureStatus(rsp->details(), SEVM_CREATE_FAILURE)
                           : SEVM_CREATE_FAILURE;
    SeVmCreateStatus report;
    report.set_cookie(request->cookie());
    report.set_status_string(rsp->status_string());
    // An empty uuid in the answer is reported as "Unknown", the same as a refusal.
    report.set_uuid(sevm_uuid.empty() ? kUnknownSeVm : sevm_uuid);
    report.set_status(status);
    report.set_syserr(CorvelSeStatusSyserr(status));
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " Status code : " << status;
    CorvelReportSeVmCreateStatus(report);
    if (host != nullptr) {
      // The quarantine is made in this transaction's view and written by the commit below.
      VIQuarantineHost(host, txn->db_view());
    } else {
      TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Host : " << host_uuid
                                          << " could not be retrieved  from datastore. Ignoring quarantine";
    }
  }
  // Commits on both outcomes: the success count on success, or the quarantine on failure.
  txn->Commit(false);
  // Released last, because request, sevm_uuid and cloud_uuid all point into rsp or ctx.
  CorvelFreeApiCallWithRequest<VICreateSEReq>(rsp, ctx);
}
