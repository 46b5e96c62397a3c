// Tests: a connector service on the fake clock with a scripted vCenter manager, and the steps
// of a cloud's road (validation, the discovery phases, VM notifications) driven the way a test
// needs.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/stubs/callback.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "controller/vinfra/corvel/corvel_common_test_util.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_scripted_manager.h"

namespace corvel_test {

// Defaults that every Request uses. kUrl and kDc also find a cloud by address and datacenter
// (RetrieveVcenterCloud(kUrl, kDc)), and they make up the vCenter record's name, e.g.
// "vc.example-DC1".
constexpr char kUrl[] = "vc.example";
constexpr char kUser[] = "admin@vc";
constexpr char kPassword[] = "s3cret-pw";
constexpr char kDc[] = "DC1";

// The datacenter uuid that the scripted answers report for a cloud, e.g. "datacenter-2-cloud-a".
// Its first two parts are the managed object id that AnswerDcDetails sets and that VmEntry uses as
// its default datacenter.
inline std::string DcUuid(const std::string& cloud) { return "datacenter-2-" + cloud; }

// Deletes the stored record (table, key) in a transaction of its own.
inline void RemoveRecord(const std::string& table, const std::string& key) {
  auto* txn = new Transaction();
  txn->db_view()->DbUpdate(DbIndex(table, key), nullptr, nullptr, true, false, false);
  // An ASSERT inside a void helper only returns from this helper, so a caller goes on running
  // after a failed commit unless it checks for failure itself.
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
}

// Each test starts with a service that is already initialized on the fake io loop, the task queue,
// the scripted manager's stub and the datastore. Requests the service sends wait in mgr_ until a
// helper answers or fails them.
class DiscoveryFixture : public ObjectStoreFixture {
 protected:
  // Initialize needs the io loop, task queue and datastore that the base SetUp creates, so it must
  // run after it. A failure here stops the test before its body runs.
  void SetUp() override {
    ObjectStoreFixture::SetUp();
    ASSERT_EQ(service_->Initialize(&io_, nullptr, taskq_.get(), mgr_.stub(), db_.get()),
              SYSERR_SUCCESS);
  }
  void TearDown() override {
    mgr_.FailAll();  // while the service and the datastore are still there
    // Failed calls only reach the service once io_ is drained, and that must happen before
    // service_ is destroyed and before the base fixture tears down the datastore.
    Drain(io_);
    service_.reset();
    ObjectStoreFixture::TearDown();
  }

  // The request and response live here because VIValidateVcenter keeps pointers to both until it
  // answers. answered turns true only when the done closure runs.
  struct Served {
    VIValidateVcenterReq request;
    VIValidateVcenterRsp response;
    bool answered = false;
  };

  // The defaults give a complete request. Its management network "pg-mgmt-<cloud>" is the third
  // port group that AnswerPGs reports, so a test finds the management network unless it overrides
  // this.
  static VIValidateVcenterReq Request(const std::string& cloud, const std::string& url = kUrl,
                                      const std::string& password = kPassword,
                                      const std::string& dc = kDc) {
    VIValidateVcenterReq req;
    req.mutable_admin()->set_vcenter_url(url);
    req.mutable_admin()->set_name(kUser);
    req.mutable_admin()->set_password(password);
    req.mutable_admin()->set_privilege(WRITE_ACCESS);
    req.set_cloud_uuid(cloud);
    req.set_datacenter(dc);
    req.set_management_network("pg-mgmt-" + cloud);
    return req;
  }

  // Calls VIValidateVcenter; the returned record tells when and how it was answered.
  Served* Validate(const VIValidateVcenterReq& req) {
    // Each record is held by unique_ptr, so the Served pointer handed back stays valid when later
    // push_backs reallocate the vector.
    served_.push_back(std::make_unique<Served>());
    Served* s = served_.back().get();
    s->request = req;
    // NewCallback makes a one-shot closure. It runs at once for input answered without the
    // manager, otherwise once the manager's answer is drained.
    service_->VIValidateVcenter(nullptr, &s->request, &s->response,
                                google::protobuf::NewCallback(&SetTrue, &s->answered));
    return s;
  }
  static void SetTrue(bool* flag) { *flag = true; }

  // Fails the test if no ValidateVcenter call is pending. This is the only Answer helper that
  // drains io_ itself, so the validation's done closure has run by the time it returns. An empty
  // dc_uuid goes with the bad-credentials answer.
  void AnswerValidate(CORVEL_STATUS status, const std::string& dc_uuid, const std::string& text = "") {
    ASSERT_TRUE(mgr_.Answer<VIValidateVcenterRsp>("ValidateVcenter", [&](VIValidateVcenterRsp* r) {
      r->set_status(status);
      r->set_response_string(text);
      r->set_discovery_dc_uuid(dc_uuid);
      r->set_vcenter_name("vcenter-7");
      r->set_api_version("7.0");
    }));
    Drain(io_);
  }

  // Each entry of nws becomes one of the datacenter's nw_uuids, in order. The size of the list is
  // what the network-limit test varies.
  void AnswerDcDetails(const std::string& cloud, const std::vector<std::string>& nws) {
    ASSERT_TRUE(mgr_.Answer<VIGetDCDetailsRsp>("GetDCDetails", [&](VIGetDCDetailsRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      CorvelDCRuntime* dc = r->mutable_dc_info();
      dc->set_uuid(DcUuid(cloud));
      dc->set_name(kDc);
      dc->set_managed_object_id("datacenter-2");
      for (const auto& nw : nws) dc->add_nw_uuids(nw);
    }));
  }

  // Reports n hosts numbered from 10: for n = 2 and cloud-a these are host-10-cloud-a and
  // host-11-cloud-a, with managed object ids host-10 and host-11. n = 0 gives a successful, empty
  // list.
  void AnswerHosts(const std::string& cloud, int n) {
    ASSERT_TRUE(mgr_.Answer<VIGetHostRsp>("GetHosts", [&](VIGetHostRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      for (int i = 0; i < n; ++i) {
        CorvelHostRuntime* h = r->add_host_list();
        h->set_uuid("host-" + std::to_string(10 + i) + "-" + cloud);
        h->set_name("esx-" + std::to_string(i));
        h->set_managed_object_id("host-" + std::to_string(10 + i));
      }
    }));
  }

  // Reports the single cluster domain-c7-<cloud> (object id domain-c7).
  void AnswerClusters(const std::string& cloud) {
    ASSERT_TRUE(mgr_.Answer<VIGetClusterRsp>("GetClusters", [&](VIGetClusterRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      CorvelClusterRuntime* c = r->add_cluster_list();
      c->set_uuid("domain-c7-" + cloud);
      c->set_name("Cluster-A");
      c->set_managed_object_id("domain-c7");
    }));
  }

  // A distributed and a standard port group of one name, and the management network.
  void AnswerPGs(const std::string& cloud) {
    ASSERT_TRUE(mgr_.Answer<VIGetPGRsp>("GetPortGroups", [&](VIGetPGRsp* r) {
      r->set_status(CORVEL_SUCCESS);
      // The first two entries share the name "VM Network" and differ only in dvs. That clash is
      // what makes discovery rename the standard one.
      const std::vector<std::tuple<std::string, std::string, bool>> pgs = {
          {"dvportgroup-20-" + cloud, "VM Network", true},
          {"network-21-" + cloud, "VM Network", false},
          {"pg-mgmt-" + cloud, "Mgmt", false}};
      for (const auto& [uuid, name, dvs] : pgs) {
        CorvelNWRuntime* pg = r->add_pg_list();
        pg->set_uuid(uuid);
        pg->set_name(name);
        pg->set_dvs(dvs);
        pg->set_managed_object_id(RetrieveMorFromUuidForTest(uuid));
      }
    }));
  }
  // Cuts a uuid at its second '-'. "dvportgroup-20-cloud-a" finds '-' at 11 and then at 14, giving
  // "dvportgroup-20". "pg-mgmt-cloud-a" gives "pg-mgmt". With fewer than two dashes, find returns
  // npos and the whole string is kept.
  static std::string RetrieveMorFromUuidForTest(const std::string& uuid) {
    return uuid.substr(0, uuid.find('-', uuid.find('-') + 1));
  }

  // Validates `cloud` and answers every phase up to the VM monitor.
  void DiscoverToVmPhase(const std::string& cloud) {
    // This leaves the cloud in DC_DISC_VM with hosts host-10 and host-11, the three monitors
    // started and its discovery slot still held. The datacenter's network list holds only
    // dvportgroup-20.
    Validate(Request(cloud));
    AnswerValidate(CORVEL_SUCCESS, DcUuid(cloud));
    AnswerDcDetails(cloud, {"dvportgroup-20-" + cloud});
    AnswerHosts(cloud, 2);
    AnswerClusters(cloud);
    AnswerPGs(cloud);
  }

  // Delivers a VM notification batch for the cloud's datacenter through the service.
  void NotifyVms(const std::string& cloud, const std::vector<VIVMNotif>& entries, bool resync,
                 bool more) {
    // Entries are copied in order, and resync and more pass through unchanged. The call has no
    // done closure, and its empty response is dropped.
    VIGlobalVMNotif batch;
    batch.set_vcenter_url(kUrl);
    batch.set_dc_uuid(DcUuid(cloud));
    batch.set_resync(resync);
    batch.set_more(more);
    for (const auto& e : entries) *batch.add_vm_notify_list() = e;
    VoidResponse rsp;
    service_->VIGlobalVMNotification(nullptr, &batch, &rsp, nullptr);
  }
  // A VM of the cloud as vCenter reports it, on the host host-10 of the fixture.
  static VIVMNotif VmEntry(const std::string& cloud, const std::string& mor,
                           const std::string& operation = "enter",
                           const std::string& datacenter = "datacenter-2") {
    // The VM's uuid is "<mor>-<cloud>" (vm-5 becomes vm-5-cloud-a). Its host is host-10-<cloud>,
    // the first host that AnswerHosts creates.
    VIVMNotif e;
    e.set_datacenter(datacenter);
    e.set_operation(operation);
    CorvelVMRuntime* vm = e.mutable_vm_info();
    vm->set_uuid(mor + "-" + cloud);
    vm->set_managed_object_id(mor);
    vm->set_name("vm-name-" + mor);
    vm->set_host("host-10-" + cloud);
    return e;
  }

  CorvelInventory* Inventory(const std::string& cloud) {
    // Null for a cloud that has no inventory, as after RemoveInventory or a flush by deletion.
    return service_->RetrieveVcenterCloud(cloud);
  }

  std::unique_ptr<CorvelVcenterRuntime> Vcenter(const std::string& cloud) {
    // Null when no vCenter record is stored for the cloud.
    return Get<CorvelVcenterRuntime>(cloud);
  }

  void AdvanceSeconds(int s) {
    // Advances the fake clock first, then drains, so the work of any timer that came due has run
    // before the test checks it.
    clock_->Advance(std::chrono::seconds(s));
    Drain(io_);
  }

  // The service holds this manager's stub from SetUp on, so it must outlive service_. TearDown
  // resets service_ explicitly for that reason.
  ScriptedManager mgr_;
  std::vector<std::unique_ptr<Served>> served_;
};

}  // namespace corvel_test
