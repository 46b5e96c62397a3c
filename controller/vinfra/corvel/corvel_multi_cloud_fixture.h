// Tests: several clouds driven at once against the scripted vCenter manager. Calls are
// answered per cloud (by the cloud uuid of their request). Every cloud sees the same small
// datacenter ("DC1", datacenter-2): cluster domain-c7 holding hosts host-10 and host-11, the
// distributed port group dvportgroup-20 and the management network pg-mgmt, identified in the
// cloud as MOR + "-" + cloud. Records that an earlier process left can be stored directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_discovery_fixture.h"
#include "platform/svc/rpc_status_controller.h"

namespace corvel_test {

class MultiCloudFixture : public DiscoveryFixture {
 protected:
  static constexpr const char* kDcMor = "datacenter-2";
  static constexpr const char* kClusterMor = "domain-c7";
  static constexpr const char* kMgmtMor = "pg-mgmt";

  static std::string Id(const std::string& mor, const std::string& cloud) {
    return mor + "-" + cloud;
  }

  // --- The inventory vCenter reports ---------------------------------------------------------

  static CorvelHostRuntime Host(const std::string& cloud, const std::string& mor,
                                const std::string& cluster_mor = kClusterMor) {
    CorvelHostRuntime h;
    h.set_uuid(Id(mor, cloud));
    h.set_name("esx-" + mor);
    h.set_managed_object_id(mor);
    if (!cluster_mor.empty()) h.set_cluster_uuid(Id(cluster_mor, cloud));
    h.set_powerstate("poweredOn");
    return h;
  }
  static CorvelClusterRuntime Cluster(const std::string& cloud,
                                      const std::string& mor = kClusterMor) {
    CorvelClusterRuntime c;
    c.set_uuid(Id(mor, cloud));
    c.set_name("Cluster-" + mor);
    c.set_managed_object_id(mor);
    c.set_datacenter_uuid(DcUuid(cloud));
    c.set_datacenter_managed_object_id(kDcMor);
    for (const char* host : {"host-10", "host-11"}) c.add_host_uuids(Id(host, cloud));
    return c;
  }
  static CorvelNWRuntime PG(const std::string& cloud, const std::string& mor,
                            const std::string& name) {
    CorvelNWRuntime pg;
    pg.set_uuid(Id(mor, cloud));
    pg.set_name(name);
    pg.set_managed_object_id(mor);
    pg.set_dvs(mor.rfind("dvportgroup", 0) == 0);
    pg.set_datacenter_uuid(DcUuid(cloud));
    for (const char* host : {"host-10", "host-11"}) pg.add_host_uuids(Id(host, cloud));
    return pg;
  }
  static std::vector<CorvelNWRuntime> PGs(const std::string& cloud) {
    return {PG(cloud, "dvportgroup-20", "VM Network"), PG(cloud, kMgmtMor, "Mgmt")};
  }

  // --- Resource notifications, as the vCenter manager sends them ---------------------------

  static VIHostNotif HostNotif(const CorvelHostRuntime& host, const std::string& op,
                               const std::string& dc = kDcMor) {
    VIHostNotif n;
    n.set_datacenter(dc);
    n.set_operation(op);
    *n.mutable_host_info() = host;
    return n;
  }
  static VIClusterNotif ClusterNotif(CorvelClusterRuntime cluster, const std::string& op,
                                     const std::string& dc = kDcMor) {
    cluster.set_datacenter_managed_object_id(dc);
    VIClusterNotif n;
    n.set_operation(op);
    *n.mutable_cluster_info() = cluster;
    return n;
  }
  static VIPGNotif PGNotif(const CorvelNWRuntime& pg, const std::string& op,
                           const std::string& dc = kDcMor) {
    VIPGNotif n;
    n.set_datacenter(dc);
    n.set_operation(op);
    *n.mutable_pg_info() = pg;
    return n;
  }
  static VIDCNotif DcNotif(const std::string& mor, const std::string& name,
                           const std::string& op) {
    VIDCNotif n;
    n.set_operation(op);
    n.mutable_dc_info()->set_managed_object_id(mor);
    n.mutable_dc_info()->set_name(name);
    return n;
  }

  // --- Calls of the connector ----------------------------------------------------------------

  // The oldest pending call of `method` whose request names `cloud` (its cloud_uuid), or null.
  ScriptedManager::Call* PendingFor(const std::string& method, const std::string& cloud) {
    for (ScriptedManager::Call* call : mgr_.CallsOf(method)) {
      const auto* field = call->request->GetDescriptor()->FindFieldByName("cloud_uuid");
      if (call->done != nullptr && field != nullptr &&
          call->request->GetReflection()->GetString(*call->request, field) == cloud) {
        return call;
      }
    }
    return nullptr;
  }
  // Requests of `method` made for `cloud`, answered ones included.
  size_t CountFor(const std::string& method, const std::string& cloud) {
    size_t n = 0;
    for (ScriptedManager::Call* call : mgr_.CallsOf(method)) {
      const auto* field = call->request->GetDescriptor()->FindFieldByName("cloud_uuid");
      if (field != nullptr && call->request->GetReflection()->GetString(*call->request, field) ==
                                  cloud) {
        ++n;
      }
    }
    return n;
  }
  // Answers the pending call of `method` for `cloud`: `fill` writes the response.
  template <typename Rsp>
  void AnswerFor(const std::string& method, const std::string& cloud,
                 const std::function<void(Rsp*)>& fill) {
    ScriptedManager::Call* call = PendingFor(method, cloud);
    ASSERT_NE(call, nullptr) << method << " for " << cloud;
    fill(static_cast<Rsp*>(call->response));
    Run(call);
  }
  // Fails the pending call of `method` for `cloud` as a time-out or a lost link would.
  void FailFor(const std::string& method, const std::string& cloud) {
    ScriptedManager::Call* call = PendingFor(method, cloud);
    ASSERT_NE(call, nullptr) << method << " for " << cloud;
    static_cast<kyv::RpcStatusController*>(call->controller)
        ->SetFailed(SYSERR_RPC_TIMED_OUT, "timed out");
    Run(call);
  }

  void AnswerValidation(const std::string& cloud, CORVEL_STATUS status = CORVEL_SUCCESS) {
    AnswerFor<VIValidateVcenterRsp>("ValidateVcenter", cloud, [&](VIValidateVcenterRsp* r) {
      r->set_status(status);
      r->set_response_string(status == CORVEL_SUCCESS ? "" : "Cannot complete login");
      if (status == CORVEL_SUCCESS) r->set_discovery_dc_uuid(DcUuid(cloud));
      r->set_vcenter_name("vcenter-7");
      r->set_api_version("7.0");
    });
  }

  // Answers the datacenter, host, cluster and port-group phases of `cloud`; the monitors start.
  void AnswerPhases(const std::string& cloud) {
    AnswerFor<VIGetDCDetailsRsp>("GetDCDetails", cloud, [&](VIGetDCDetailsRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      CorvelDCRuntime* dc = r->mutable_dc_info();
      dc->set_uuid(DcUuid(cloud));
      dc->set_name(kDc);
      dc->set_managed_object_id(kDcMor);
      for (const auto& pg : PGs(cloud)) dc->add_nw_uuids(pg.uuid());
    });
    AnswerFor<VIGetHostRsp>("GetHosts", cloud, [&](VIGetHostRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      for (const char* mor : {"host-10", "host-11"}) *r->add_host_list() = Host(cloud, mor);
    });
    AnswerFor<VIGetClusterRsp>("GetClusters", cloud, [&](VIGetClusterRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      *r->add_cluster_list() = Cluster(cloud);
    });
    AnswerFor<VIGetPGRsp>("GetPortGroups", cloud, [&](VIGetPGRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      for (const auto& pg : PGs(cloud)) *r->add_pg_list() = pg;
    });
  }

  // What the end of the first VM resynchronisation does: the datacenter completes and
  // discovery completion runs.
  void CompleteDiscovery(const std::string& cloud) {
    CorvelInventory* inv = Inventory(cloud);
    ASSERT_NE(inv, nullptr);
    ASSERT_NE(inv->_p_inventory_dc_, nullptr);
    inv->_p_inventory_dc_->discovery_state = DC_DISC_COMPLETE;
    auto* txn = new Transaction();
    inv->CorvelInventoryComplete(txn);
    txn->Commit(false);
    Drain(io_);
  }

  // Configures `cloud` through VIValidateVcenter and discovers it to completion.
  void DiscoverCloud(const std::string& cloud) {
    Validate(Request(cloud));
    AnswerValidation(cloud);
    AnswerPhases(cloud);
    CompleteDiscovery(cloud);
  }

  // --- Records ---------------------------------------------------------------------------------

  // The vCenter and datacenter records of `cloud` as an earlier process left them (no
  // datacenter for a cloud that never logged in).
  void StoreCloud(const std::string& cloud, VCENTER_DISCOVERY_STATE state) {
    CorvelVcenterRuntime vc;
    vc.set_uuid(cloud);
    vc.set_name(std::string(kUrl) + "-" + kDc);
    vc.set_vcenter_url(kUrl);
    vc.set_username(kUser);
    vc.set_password(kPassword);
    vc.set_privilege(WRITE_ACCESS);
    vc.set_cloud_uuid(cloud);
    vc.set_discovered_datacenter(kDc);
    vc.set_management_network(Id(kMgmtMor, cloud));
    vc.set_inventory_state(state);
    vc.set_num_hosts(2);
    if (state == VCENTER_DISCOVERY_BAD_CREDENTIALS) return Put(vc);
    vc.add_datacenter_uuids(DcUuid(cloud));
    CorvelDCRuntime dc;
    dc.set_uuid(DcUuid(cloud));
    dc.set_name(kDc);
    dc.set_managed_object_id(kDcMor);
    dc.set_cloud_uuid(cloud);
    dc.set_vcenter_uuid(cloud);
    Put({&vc, &dc});
  }

  VCENTER_DISCOVERY_STATE StateOf(const std::string& cloud) {
    auto vc = Vcenter(cloud);
    return vc == nullptr ? VCENTER_DISCOVERY_STATE() : vc->inventory_state();
  }

 private:
  void Run(ScriptedManager::Call* call) {
    google::protobuf::Closure* done = call->done;
    call->done = nullptr;
    done->Run();
    Drain(io_);
  }
};

}  // namespace corvel_test
