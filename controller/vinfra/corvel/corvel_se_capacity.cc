// Host capacity for SE placement: which hosts of a cloud can take an SE VM of a given size, how
// many more fit, and a load figure by which the SE resource manager ranks them.
#include <glog/logging.h>

#include <algorithm>
#include <cstdio>

#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_se_lifecycle.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/logger.h"
#include "platform/svc/svc_rpc_controller.h"

namespace {

// A host whose manager entry shows CPU or memory in use by SE creations is rejected only when the
// manager reported more than this many hosts: with 5 hosts it is rejected, with 4 it stays
// eligible.
constexpr int kParallelCreationHostLimit = 4;
// Disk fit reported for every host when the vCenter query is skipped, so such a host is never
// counted for more than 2 SEs.
constexpr int kIgnoredQuerySeDisk = 2;
// One eighth of the host's CPU is held back. With 10 threads of 2400 MHz: 24000 MHz total, 3000
// reserved, rounded up to 4800 (two whole cores), leaving 19200 usable.
constexpr double kReservedCpuShare = 0.125;

// Formats a long in decimal for the reason strings.
std::string Ld(long v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%ld", v);
  return buf;
}

// A HostInfo of a host that cannot take the SE, for the reason `reason`.
void Reject(HostInfo* info, const VcenterHostCapabilityInfo& entry, const std::string& reason) {
  info->set_name(entry.name());
  info->set_uuid(entry.uuid());
  info->set_resource_ok(false);
  info->set_cpu_ok(false);
  info->set_mem_ok(false);
  info->set_disk_ok(false);
  info->set_se_mgmt_ok(false);
  info->set_reason_str(reason);
}


}  // namespace

// Both paths end in VIQueryHostsCapabilityCb: the manager's answer is either built here from the
// request's host list or requested from the vCenter manager. With async, the served call is
// answered with status 0 here and the result goes out as a separate report.
void CorvelServiceImpl::VIQueryHostsCapability(google::protobuf::RpcController* controller,
                                               const QueryHostsCapabilityReq* request,
                                               QueryHostsCapabilityRsp* response,
                                               google::protobuf::Closure* done) {
  // The create limit is checked before any context is allocated, so this return needs no cleanup.
  if (SeCreateLimitReached()) {
    response->set_status(SYSERR_CORVEL_SEVM_CREATE_LIMIT_REACHED);
    CorvelCompleteServedCall(controller, done);
    return;
  }
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter : " << request->admin().vcenter_url()
                                        << " not present in vcenter map";
    response->set_status(SYSERR_FAILURE);
    CorvelCompleteServedCall(controller, done);
    return;
  }
  const bool async = request->async();
  // In asynchronous mode the served call completes now and the answer travels in a report of
  // its own, so the context keeps a copy of the request.
  CorvelApiCallback_* ctx =
      async ? CorvelNewApiCallWithRequest(this, *request)
            : CorvelNewServedApiCall(this, controller, request, response, done);
  // The request's management network wins; otherwise the one configured for the cloud is used.
  const std::string mgmt_nw = request->has_se_mgmt_nw()
                                  ? request->se_mgmt_nw()
                                  : RetrieveSeMgmtNw(inv->vcentercloud_uuid_);

  // Skips the vCenter: each requested host is reported with no usage, a fitting disk and the
  // management network, and the callback runs synchronously before this method returns.
  if (request->ignore_vcenter_query()) {
    auto* rsp = new VcenterHostsCapabilityRsp();
    rsp->set_status(0);
    rsp->set_status_string("SUCCESS");
    rsp->set_se_mgmt_nw(mgmt_nw);
    for (const HostInfo& host : request->host_list()) {
      VcenterHostCapabilityInfo* entry = rsp->add_host_list();
      entry->set_name(host.name());
      entry->set_uuid(host.uuid());
      entry->set_mgmt_nw_uuid(mgmt_nw);
      entry->set_mem_used(0);
      entry->set_cpu_used(0);
      entry->set_num_se_disk(kIgnoredQuerySeDisk);
      entry->set_disk_ok(true);
      entry->set_se_mgmt_ok(true);
    }
    VIQueryHostsCapabilityCb(rsp, ctx);
  } else {
    // The forwarded copy adds the OVA path of the SE group, the cloud's credentials and datacenter
    // to the request.
    auto* fwd = new QueryHostsCapabilityReq(*request);
    fwd->set_se_mgmt_nw(mgmt_nw);
    fwd->set_ovf_path(CorvelSeOvaPath(request->se_grp_uuid()));
    fwd->mutable_admin()->set_name(inv->vCenter_username_);
    fwd->mutable_admin()->set_password(inv->vCenter_password_);
    fwd->set_datacenter(inv->datacenter_uuid_);
    CorvelVcMgrApiCall(p_vcenter_mgr_stub_, &vCenterMgrService_Stub::QueryHostsCapability, fwd,
                       ctx, this, &CorvelServiceImpl::VIQueryHostsCapabilityCb);
  }
  // In async mode the served call completes here, after the ignore path has already sent its
  // report; in sync mode the callback completes it instead.
  if (async) {
    response->set_status(0);
    CorvelCompleteServedCall(controller, done);
  }
}

namespace {

// What the capacity evaluation needs besides the host record and the manager's entry.
struct CapacityQuery {
  const QueryHostsCapabilityReq* request;
  const VcenterHostsCapabilityRsp* rsp;
  CorvelServiceImpl* service;
  Logger* logger;
  // True when the cloud has a clone SE VM; it lets a host that the controller cannot reach stay
  // eligible.
  bool template_flag;
};

// Asks the service whether the fault of type `api` is injected.
bool Fault(const CapacityQuery& q, FAULT_API_TYPE api) {
  return q.service->CheckForFaultInject(api, nullptr);
}

// Evaluates one host the vCenter manager reported and appends its HostInfo to `out`; a host
// unknown to the store is left out.
void EvaluateHost(Transaction* txn, const CapacityQuery& q, const VcenterHostCapabilityInfo& entry,
                  QueryHostsCapabilityRsp* out) {
  const QueryHostsCapabilityReq& req = *q.request;
  CorvelHostRuntime* host = nullptr;
  if (CorvelInventoryRetrieveHostinDbview(txn, entry.uuid(), &host) != SYSERR_SUCCESS) {
    TRACE(q.logger, TRACE_LEVEL_DEBUG) << "Could not retrieve Host for : " << entry.uuid();
    return;
  }
  const std::string prefix = "Host : " + host->name();

  // Eligibility: each fault is consulted once per host.
  const bool pwr_fault = Fault(q, HOST_PWR_STATE_ERR);
  const bool conn_fault = Fault(q, HOST_CONN_STATE_ERR);
  const bool mm_fault = Fault(q, HOST_MM_ERR);
  const bool quarantine_fault = Fault(q, HOST_QUARANTINED_ERR);
  const bool powered_down = host->powerstate() != "poweredOn" || pwr_fault;
  const bool disconnected = host->connection_state() != "connected" || conn_fault;
  const bool maintenance = host->maintenance_mode() || mm_fault;
  const bool quarantined = host->quarantined() || quarantine_fault;
  const bool ctlr_fault = Fault(q, HOST_CTLR_ACCESS_ERR);
  const bool inaccessible = !host->cntlr_accessible() || ctlr_fault;
  // Controller inaccessibility rejects a host only without template_flag (or under an injected
  // fault), but the line below still names it in the reason whenever the host is rejected for
  // another cause.
  const bool ctlr_blocked = (!host->cntlr_accessible() && !q.template_flag) || ctlr_fault;
  if (powered_down || disconnected || maintenance || quarantined || ctlr_blocked) {
    std::string reason = prefix;
    if (powered_down) reason += " , Powered Down";
    if (disconnected) reason += " , not connected to vCenter";
    if (maintenance) reason += " , in maintenance mode";
    if (quarantined) reason += " , Quarantined";
    if (inaccessible) reason += " , not accessible from Kyv Controller";
    Reject(out->add_host_list(), entry, reason);
    return;
  }

  // The management network.
  bool has_mgmt = false;
  // The management network must be both among the host's networks and found as a port group in the
  // read view.
  for (const auto& nw : host->network_uuids()) {
    CorvelNWRuntime* pg = nullptr;
    if (nw == q.rsp->se_mgmt_nw() &&
        CorvelInventoryRetrievePGinDbview(txn, nw, &pg) == SYSERR_SUCCESS) {
      TRACE(q.logger, TRACE_LEVEL_DEBUG) << " Mgmt Nw present ";
      has_mgmt = true;
      break;
    }
  }
  // An injected fault overrides a management network that was found.
  if (Fault(q, HOST_NO_MGMT_ERR)) has_mgmt = false;
  if (!has_mgmt) {
    Reject(out->add_host_list(), entry,
           prefix + " Management Network for Service Engine not present");
    TRACE(q.logger, TRACE_LEVEL_DEBUG) << " Management Network not found in Host " << entry.uuid();
    return;
  }

  // SE creations in progress on the host.
  if ((entry.cpu_used() > 0 || entry.mem_used() > 0) &&
      q.rsp->host_list_size() > kParallelCreationHostLimit) {
    Reject(out->add_host_list(), entry,
           prefix + " Maximum number of parallel SE Creation limit reached ");
    TRACE(q.logger, TRACE_LEVEL_DEBUG) << " Outstanding SE Creation going on  in Host "
                                       << entry.uuid();
    return;
  }

  // Capacity figures (MHz and MB).
  const int64_t per_core_mhz = host->cpu_hz() / 1000000;
  int64_t total_cpu = host->num_cpu_threads() * per_core_mhz;
  const int64_t total_mem = host->mem() / 1000000;
  int64_t reserved = static_cast<int64_t>(total_cpu * kReservedCpuShare);
  // Rounds the reserve up to whole cores; skipped when the clock is unknown, which also avoids a
  // modulo by zero.
  if (per_core_mhz > 0 && reserved % per_core_mhz != 0) {
    reserved = (reserved / per_core_mhz + 1) * per_core_mhz;
  }
  total_cpu -= reserved;
  TRACE(q.logger, TRACE_LEVEL_DEBUG) << "vmWare Reserved CPU : " << reserved << " Mhz";
  TRACE(q.logger, TRACE_LEVEL_DEBUG) << "Host Total CPU : " << total_cpu << " Mhz";
  // Demand starts with the requested SE plus the vCPUs and memory already held by creations, then
  // adds the reservations of every VM that is powered on or is an SE VM (SE VMs count even when
  // powered off).
  int64_t current_cpu = per_core_mhz * (req.num_cpu() + entry.cpu_used());
  int64_t current_mem = req.memory() + entry.mem_used();
  TRACE(q.logger, TRACE_LEVEL_DEBUG) << "Starting values... CPU: " << current_cpu
                                     << " Mem:" << current_mem;
  // The load figure counts allocated vCPUs and memory of the same VMs, not their reservations.
  int32_t vcpu_count = entry.cpu_used();
  int32_t mem_count = static_cast<int32_t>(entry.mem_used());
  for (const auto& vm_uuid : host->vm_uuids()) {
    CorvelVMRuntime* vm = nullptr;
    if (CorvelInventoryRetrieveVMinDbview(txn, vm_uuid, &vm) != SYSERR_SUCCESS) continue;
    if (vm->powerstate() == "poweredOn" || vm->vcenter_vm_type() == VMTYPE_SE_VM) {
      vcpu_count += vm->num_cpu();
      mem_count += static_cast<int32_t>(vm->memory());
      current_cpu += vm->cpu_reservation();
      current_mem += vm->memory_reservation();
    } else {
      TRACE(q.logger, TRACE_LEVEL_DEBUG) << "Ignoring VM: " << vm->name()
                                         << " as it is not Powered Up";
    }
  }
  float cpu_scale = 0;
  float mem_scale = 0;
  const int64_t mem_mib = host->mem() >> 20;
  if (host->num_cpu_threads() > 0 && mem_mib > 0) {
    cpu_scale = static_cast<float>(vcpu_count) / host->num_cpu_threads() * 100;
    mem_scale = static_cast<float>(mem_count) / static_cast<float>(mem_mib) * 100;
  }
  // CPU load weighs three times memory load: 8 vCPUs on 16 threads is 50, 8192 MB on 32768 MiB is
  // 25, giving 175. It stays 0 when the host reports no threads or memory.
  const int32_t host_scale = static_cast<int32_t>(cpu_scale * 3.0 + mem_scale);

  HostInfo* info = out->add_host_list();
  info->set_name(entry.name());
  info->set_uuid(entry.uuid());
  info->set_resource_ok(true);
  info->set_cpu_ok(true);
  info->set_mem_ok(true);
  info->set_disk_ok(entry.disk_ok());
  info->set_se_mgmt_ok(entry.se_mgmt_ok());
  info->set_host_resource_scale(host_scale);
  info->set_mgmt_nw_uuid(q.rsp->se_mgmt_nw());
  std::string reason = prefix;
  // Checked first because the per-SE CPU figure below divides by a multiple of per_core_mhz;
  // failing here returns before that division.
  if (per_core_mhz <= 0) {
    // Without a per-core clock nothing can be sized on the host.
    info->set_resource_ok(false);
    info->set_cpu_ok(false);
    reason += " CPU clock rate of the host unknown";
  } else if (current_cpu > total_cpu || Fault(q, HOST_NO_CPU_ERR)) {
    info->set_resource_ok(false);
    info->set_cpu_ok(false);
    reason += " Current Host CPU " + Ld(current_cpu) + " MHz Total Host CPU : " + Ld(total_cpu) +
              " MHz";
  }
  if (current_mem > total_mem || Fault(q, HOST_NO_MEM_ERR)) {
    info->set_resource_ok(false);
    info->set_mem_ok(false);
    reason += " Current Host Memory " + Ld(current_mem) + " MB Total Host Memory : " +
              Ld(total_mem) + " MB";
  }
  // A management check the manager failed clears resource_ok without adding to the reason.
  if (!entry.se_mgmt_ok()) info->set_resource_ok(false);
  if (!entry.disk_ok() || Fault(q, HOST_NO_DISK_ERR)) {
    info->set_resource_ok(false);
    reason += " No Space in Host Datastore";
  }
  // Any failed check yields zero possible SEs, with a reason that lists every failing part.
  if (!info->resource_ok()) {
    info->set_num_se_possible(0);
    info->set_reason_str(reason);
    return;
  }

  // A zero CPU or memory request does not bound the count; with neither, the disk figure alone
  // decides.
  const bool by_cpu = req.num_cpu() != 0;
  const bool by_mem = req.memory() != 0;
  int64_t cpu_possible = 0;
  int64_t mem_possible = 0;
  if (by_cpu) {
    const int64_t per_se = per_core_mhz * req.num_cpu();
    // The requested SE is taken back out of the demand before dividing free capacity by one SE.
    // With 19200 usable, 2400 MHz cores and 2 CPUs: per_se 4800; demand 4800 plus 2000 reserved
    // gives (19200 − 2000) / 4800 = 3.
    cpu_possible = (total_cpu - (current_cpu - per_se)) / per_se;
  }
  if (by_mem) mem_possible = (total_mem - (current_mem - req.memory())) / req.memory();
  const int64_t disk_possible = entry.num_se_disk();
  int64_t possible = disk_possible;
  if (by_cpu && by_mem) {
    possible = disk_possible == 0 ? 0 : std::min({cpu_possible, mem_possible, disk_possible});
  } else if (by_cpu) {
    possible = std::min(cpu_possible, disk_possible);
  } else if (by_mem) {
    possible = std::min(mem_possible, disk_possible);
  }
  TRACE(q.logger, TRACE_LEVEL_DEBUG) << "Num min SE's possible : " << possible;
  info->set_num_se_possible(static_cast<int32_t>(possible));
  info->set_reason_str("SUCCESS");
}

// Sends the answer of an asynchronous query, echoing the request's identification, and frees
// the call.
void ReportAsync(QueryHostsCapabilityRsp* report, VcenterHostsCapabilityRsp* rsp,
                 CorvelApiCallback_* ctx) {
  // The request copy kept by the async context supplies the cookie and object identity the report
  // echoes.
  const auto* request = static_cast<const QueryHostsCapabilityReq*>(ctx->request);
  report->set_cookie(request->cookie());
  report->set_obj_type(request->obj_type());
  report->set_obj_uuid(request->obj_uuid());
  CorvelReportHostsCapability(*report);
  CorvelFreeApiCallWithRequest<QueryHostsCapabilityReq>(rsp, ctx);
}

}  // namespace

// Runs when the manager answers or the link fails, or directly from the skipped-query path; each
// branch completes or reports and then frees rsp and ctx exactly once.
void CorvelServiceImpl::VIQueryHostsCapabilityCb(VcenterHostsCapabilityRsp* rsp,
                                                 CorvelApiCallback_* ctx) {
  const auto* request = static_cast<const QueryHostsCapabilityReq*>(ctx->request);
  const bool async = request->async();
  // A failed controller means rsp was never filled, so its status is not consulted.
  const bool failed = ctx->tcp_rpc_controller != nullptr && ctx->tcp_rpc_controller->Failed();
  CorvelInventory* inv = RetrieveVcenterCloud(request->cloud_uuid());
  if (failed || rsp->status() != 0 || inv == nullptr) {
    TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "vCenter Mgr Error : Could not retrieve Hosts Capability";
    // A call that never got its answer reads as a plain failure (status 1).
    const int mgr_status = failed ? 1 : rsp->status();
    const std::string text = failed ? ctx->tcp_rpc_controller->ErrorText() : rsp->status_string();
    if (async) {
      QueryHostsCapabilityRsp report;
      // Only a manager connection failure gets its own async status; every other failure, and
      // every sync failure, is SYSERR_FAILURE.
      report.set_status(mgr_status == CORVEL_CONN_FAILURE ? SYSERR_CORVEL_SEVM_VCENTER_CONN_FAIL
                                                          : SYSERR_FAILURE);
      report.set_status_string(text);
      ReportAsync(&report, rsp, ctx);
    } else {
      auto* response = static_cast<QueryHostsCapabilityRsp*>(ctx->response);
      response->set_status(SYSERR_FAILURE);
      response->set_status_string(text);
      CorvelCompleteApiCall(ctx);
      CorvelFreeApiCall(rsp, ctx);
    }
    return;
  }

  QueryHostsCapabilityRsp report;
  QueryHostsCapabilityRsp* out =
      async ? &report : static_cast<QueryHostsCapabilityRsp*>(ctx->response);
  out->set_status(0);
  CapacityQuery q{request, rsp, this, p_logger_,
                  !RetrieveCloneSevm(inv->vcentercloud_uuid_).empty()};
  auto* txn = new Transaction();
  // Hosts keep the manager's order; hosts missing from the store are skipped, so `out` may hold
  // fewer entries than rsp.
  for (const auto& entry : rsp->host_list()) EvaluateHost(txn, q, entry, out);
  // The transaction serves only as a read view and is aborted without writing anything.
  txn->Abort(false);
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << " QueryHostResp : " << out->DebugString();
  if (async) {
    ReportAsync(&report, rsp, ctx);
  } else {
    CorvelCompleteApiCall(ctx);
    CorvelFreeApiCall(rsp, ctx);
  }
}
