// Behaviours that an older form of the connector got wrong and that nothing else holds in place:
// stale VM records detached at the end of a VM resynchronisation, the SE template looked up under
// the cloud's vCenter record, completion of a cloud whose datacenter was deleted, the free-port
// check of the management network, interested VMs sharing a host, the port-group name clash on
// the notification path and VM memory reservations in host capacity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_event_fields_fixture.h"
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::Contains;
using corvel_test::DcUuid;
using corvel_test::SeId;

// ---------------------------------------------------------------------------------------------
// VM resynchronisation

using ResyncTest = corvel_test::DiscoveryFixture;

// Guards: stale VMs and SE VMs leave their host's, datacenter's and port groups' lists.
TEST_F(ResyncTest, StaleVmsLeaveTheirHostDatacenterAndPortGroupsWhenRemoved) {
  // The stale records are planted only after discovery has finished once, so the second NotifyVms
  // below acts as a resynchronisation rather than as the first VM phase.
  DiscoverToVmPhase("cloud-a");
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);  // discovery completes

  // A VM and an SE VM that the next report will leave out, placed on the same datacenter and host
  // as vm-20; the VM also sits on a port group, so every back-reference can be checked.
  CorvelVMRuntime stale_vm;
  stale_vm.set_uuid("vm-90-cloud-a");
  stale_vm.set_cloud_uuid("cloud-a");
  stale_vm.set_vcenter_datacenter_uuid(DcUuid("cloud-a"));
  stale_vm.set_host("host-10-cloud-a");
  CorvelSEVMRuntime stale_sevm;
  stale_sevm.set_uuid("sevm-91-cloud-a");
  stale_sevm.set_cloud_uuid("cloud-a");
  stale_sevm.set_vcenter_datacenter_uuid(DcUuid("cloud-a"));
  stale_sevm.set_host_uuid("host-10-cloud-a");
  // The parents' lists are filled by hand so the later checks have links that removal must undo.
  auto dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  dc->add_vm_uuids(stale_vm.uuid());
  dc->add_sevm_uuids(stale_sevm.uuid());
  auto host = Get<CorvelHostRuntime>("host-10-cloud-a");
  host->add_vm_uuids(stale_vm.uuid());
  auto pg = Get<CorvelNWRuntime>("dvportgroup-20-cloud-a");
  pg->add_vm_uuids(stale_vm.uuid());
  // One Put stores both stale records together with the three updated parents.
  Put({&stale_vm, &stale_sevm, dc.get(), host.get(), pg.get()});
  Tick(3);

  // Same single VM as before: vm-90 and sevm-91 are missing from this report, so both must go and
  // be unlinked from every list they were added to.
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-20")}, true, false);

  // The records themselves are gone; the checks after this cover the lists, which is what the test
  // guards.
  EXPECT_EQ(Get<CorvelVMRuntime>("vm-90-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelSEVMRuntime>("sevm-91-cloud-a"), nullptr);
  // The datacenter is read again, because the copy fetched above holds the state from before the
  // resynchronisation.
  dc = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  EXPECT_FALSE(Contains(dc->vm_uuids(), "vm-90-cloud-a"));
  EXPECT_FALSE(Contains(dc->sevm_uuids(), "sevm-91-cloud-a"));
  EXPECT_FALSE(Contains(Get<CorvelHostRuntime>("host-10-cloud-a")->vm_uuids(), "vm-90-cloud-a"));
  EXPECT_FALSE(
      Contains(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a")->vm_uuids(), "vm-90-cloud-a"));
  // The VM the resynchronisation reported keeps its places.
  EXPECT_TRUE(Contains(dc->vm_uuids(), "vm-20-cloud-a"));
  EXPECT_TRUE(Contains(Get<CorvelHostRuntime>("host-10-cloud-a")->vm_uuids(), "vm-20-cloud-a"));
}

// ---------------------------------------------------------------------------------------------
// Resource notifications and connection reports

class NotifiedCloudTest : public corvel_test::EventFieldsFixture {};

// Guards: a cloud whose datacenter was deleted is not completed when its connection returns.
TEST_F(NotifiedCloudTest, ACloudWithoutItsDatacenterDoesNotCompleteWhenTheConnectionReturns) {
  // Validation, its answer and the phases bring cloud-a to a discovered state; the datacenter
  // notification with "leave" then removes its datacenter, confirmed by the inventory's datacenter
  // pointer being null.
  Validate(Request("cloud-a"));
  AnswerValidation("cloud-a");
  AnswerPhases("cloud-a");
  NotifyResources("cloud-a", DcNotif(kDcMor, corvel_test::kDc, "leave"));
  ASSERT_EQ(Inventory("cloud-a")->_p_inventory_dc_, nullptr);
  // State and event tail are captured here so only the effects of the connection report are
  // measured.
  const VCENTER_DISCOVERY_STATE before = StateOf("cloud-a");
  EventSink::Get().ClearTail();

  // A successful connection report must raise no completion event, leave the discovery state as it
  // was and not mark the connector status placement-ready.
  ReportConnection("cloud-a", true, CORVEL_SUCCESS, "");

  EXPECT_TRUE(Events(VINFRA_DISC_COMPLETE).empty());
  EXPECT_EQ(StateOf("cloud-a"), before);
  std::unique_ptr<google::protobuf::Message> cfg, rt;
  // The status record may be absent; its state is checked only when a read succeeds.
  if (db_->Read(DbIndex(CorvelTable<CloudConnectorStatus>(), "cloud-a"), &cfg, &rt) ==
      SYSERR_SUCCESS) {
    EXPECT_NE(static_cast<CloudConnectorStatus&>(*cfg).state(), CC_STATE_PLACEMENT_READY);
  }
}

// Guards: a notified standard port group sharing a distributed one's name becomes "vSwitch:".
TEST_F(NotifiedCloudTest, ANameSharedWithADistributedPortGroupRenamesTheStandardOneInEitherOrder) {
  // Both rounds run on one discovered cloud with distinct names, Web and Db, so the first round's
  // port groups cannot clash with the second's.
  DiscoverCloud("cloud-a");
  struct Order {
    const char* name;
    std::vector<CorvelNWRuntime> arrivals;
    std::string standard;
    std::string distributed;
  };
  // Each order sends a standard and a distributed port group under one name; the expected uuids
  // are the managed object id followed by the cloud name.
  const Order orders[] = {
      {"standard first",
       {PG("cloud-a", "network-30", "Web"), PG("cloud-a", "dvportgroup-31", "Web")},
       "network-30-cloud-a", "dvportgroup-31-cloud-a"},
      {"distributed first",
       {PG("cloud-a", "dvportgroup-32", "Db"), PG("cloud-a", "network-33", "Db")},
       "network-33-cloud-a", "dvportgroup-32-cloud-a"},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    // Each port group arrives in its own enter notification, so the clash is met once with the
    // standard group arriving second and once with it arriving after the distributed one was
    // stored.
    for (const CorvelNWRuntime& pg : o.arrivals) NotifyResources("cloud-a", PGNotif(pg, "enter"));
    // Both entries of an order share their name, so the first one's name is the common one.
    const std::string name = o.arrivals.front().name();
    auto standard = Get<CorvelNWRuntime>(o.standard);
    auto distributed = Get<CorvelNWRuntime>(o.distributed);
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(distributed, nullptr);
    // In either order only the standard group takes the prefix: network-30 becomes "vSwitch:Web"
    // while dvportgroup-31 stays "Web".
    EXPECT_EQ(standard->name(), "vSwitch:" + name);
    EXPECT_EQ(distributed->name(), name);
  }
}

// ---------------------------------------------------------------------------------------------
// SE VM road

using CapacityCall = corvel_test::ServedCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>;
using CreateCall = corvel_test::ServedCall<VICreateSEReq, VICreateSERsp>;

// Every test here starts with the SE cloud added by AddCloud on top of the base fixture's setup.
class SeRoadPinsTest : public corvel_test::SeRoadFixture {
 protected:
  void SetUp() override {
    SeRoadFixture::SetUp();
    AddCloud();
  }

  // A synchronous capacity query for `memory` MB and `num_cpu` vCPUs, answered by the vCenter
  // manager with `host_mors` idle, on the management network, with room for 8 SE VMs.
  const QueryHostsCapabilityRsp& QueryCapacity(const std::vector<std::string>& host_mors,
                                               int num_cpu, int64_t memory) {
    // The call object holds request, response and a completion count; Done(call) is the completion
    // handed to the service, and completed counts its runs.
    CapacityCall* call = NewCall<QueryHostsCapabilityReq, QueryHostsCapabilityRsp>();
    call->request.set_cloud_uuid(corvel_test::kSeCloud);
    call->request.set_num_cpu(num_cpu);
    call->request.set_memory(memory);
    service_->VIQueryHostsCapability(nullptr, &call->request, &call->response, Done(call));
    // The service passes the query on to the vCenter manager; Answer replies to the pending
    // QueryHostsCapability with one entry per host, each with 8 SE disks and passing disk and
    // management checks, so memory and CPU decide the result.
    EXPECT_TRUE(mgr_.Answer<VcenterHostsCapabilityRsp>(
        "QueryHostsCapability", [&](VcenterHostsCapabilityRsp* r) {
          r->set_status(0);
          r->set_se_mgmt_nw(SeId("network-11"));
          for (const std::string& mor : host_mors) {
            VcenterHostCapabilityInfo* e = r->add_host_list();
            e->set_uuid(SeId(mor));
            e->set_name("esx-" + mor);
            e->set_num_se_disk(8);
            e->set_disk_ok(true);
            e->set_se_mgmt_ok(true);
          }
        }));
    // Drain runs the queued work on io_ until the reply is handled; the call must then have
    // completed exactly once.
    corvel_test::Drain(io_);
    EXPECT_EQ(call->completed, 1);
    return call->response;
  }

  // Asks for an SE VM on host-1 with the management network `mgmt_uuid`.
  CreateCall* CreateSe(const std::string& name, const std::string& mgmt_uuid = "") {
    // Unlike QueryCapacity nothing is drained here; callers check completed and the response
    // themselves.
    CreateCall* call = NewCall<VICreateSEReq, VICreateSERsp>();
    call->request.set_cloud_uuid(corvel_test::kSeCloud);
    call->request.set_cookie("ck-" + name);
    call->request.mutable_se_params()->set_sevm_name(name);
    call->request.mutable_se_params()->set_vcenter_host("host-1");
    // With an empty mgmt_uuid the management network field stays unset.
    if (!mgmt_uuid.empty()) call->request.mutable_se_params()->set_vcenter_se_mgmt_nw(mgmt_uuid);
    service_->VICreateSE(nullptr, &call->request, &call->response, Done(call));
    return call;
  }

  // Matches entries by the SeId form of the managed object id, the form QueryCapacity puts in its
  // answer; null when the host is not listed.
  static const HostInfo* Find(const QueryHostsCapabilityRsp& rsp, const std::string& mor) {
    for (const HostInfo& h : rsp.host_list()) {
      if (h.uuid() == SeId(mor)) return &h;
    }
    return nullptr;
  }
};

// Guards: the SE template is read from the cloud's vCenter record for capacity and creation.
TEST_F(SeRoadPinsTest, TheCloudsSeTemplateIsFoundForCapacityAndCreation) {
  // The template name sits only on the cloud's vCenter record, and host-1 is marked not reachable
  // from the controller.
  auto vc = Get<CorvelVcenterRuntime>(corvel_test::kSeCloud);
  vc->set_vcenter_template_se_location("se-template-7");
  CorvelHostRuntime unreachable = Host("host-1");
  unreachable.set_cntlr_accessible(false);
  Put({vc.get(), &unreachable});

  // 2 vCPUs and 4096 MB on host-1 must still be reported fit, with reason SUCCESS.
  const QueryHostsCapabilityRsp& rsp = QueryCapacity({"host-1"}, 2, 4096);
  const HostInfo* h1 = Find(rsp, "host-1");
  ASSERT_NE(h1, nullptr);
  EXPECT_TRUE(h1->resource_ok());
  EXPECT_EQ(h1->reason_str(), "SUCCESS");

  EXPECT_EQ(CreateSe("se-1")->response.status(), SEVM_SUCCESS);
  // Creation succeeds, and the request sent on to vCenter must name the template from the vCenter
  // record.
  auto* sent = mgr_.Pending("CreateSEVM");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(mgr_.RequestOf<VICreateSEVMReq>(sent).vcenter_sevm_name(), "se-template-7");
}

// Guards: a standard management port group never counts as out of ports.
TEST_F(SeRoadPinsTest, OnlyAFullDistributedManagementNetworkRefusesTheSe) {
  // Both cases use a two-port network already holding two VMs with auto-expand off, so by count it
  // is full.
  Put(Host("host-1"));
  struct Case {
    const char* name;
    bool dvs;
    int status;
  };
  const Case cases[] = {{"standard", false, SEVM_SUCCESS},
                        {"distributed", true, SEVM_CREATE_FAIL_NO_MGMT_NW_PORTS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorvelNWRuntime full;
    // The uuid and managed object id differ between cases only by the prefix, dvportgroup or
    // network.
    full.set_uuid(SeId(std::string(c.dvs ? "dvportgroup" : "network") + "-40"));
    full.set_name(std::string("full ") + c.name);
    full.set_managed_object_id(c.dvs ? "dvportgroup-40" : "network-40");
    full.set_dvs(c.dvs);
    full.set_auto_expand(false);
    full.set_num_ports(2);
    full.add_vm_uuids(SeId("vm-1"));
    full.add_vm_uuids(SeId("vm-2"));
    Put(full);
    // Counting CreateSEVM calls before and after shows whether the request reached vCenter: one
    // more for the standard case, none for the distributed one.
    const size_t sent = mgr_.Count("CreateSEVM");
    CreateCall* call = CreateSe(std::string("se-") + c.name, full.uuid());
    ASSERT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.status(), c.status);
    const bool created = c.status == SEVM_SUCCESS;
    ASSERT_EQ(mgr_.Count("CreateSEVM"), sent + (created ? 1 : 0));
    if (created) {
      // When the SE is created, the vCenter request carries the network's name rather than its
      // uuid.
      const auto& vreq = mgr_.RequestOf<VICreateSEVMReq>(mgr_.CallsOf("CreateSEVM").back());
      EXPECT_EQ(vreq.sevm_params().vcenter_se_mgmt_nw(), full.name());
    }
  }
}

// Guards: memory reserved by a host's running VMs counts against the SEs it can take.
TEST_F(SeRoadPinsTest, VmMemoryReservationsCountAgainstTheHost) {
  struct Case {
    const char* name;
    std::string host_mor;
    const char* powerstate;
    int64_t reservation;
    bool mem_ok;
    int possible;
    std::string reason;
  };
  // 64000 MB hosts; 4096 MB asked, no vCPU, room for 8 SE VMs on disk.
  const Case cases[] = {
      {"powered-on VM", "host-1", "poweredOn", 40000, true, 5, "SUCCESS"},  // 24000 / 4096
      {"reservation beyond the host", "host-2", "poweredOn", 62000, false, 0,
       "Host : esx-host-2 Current Host Memory 66096 MB Total Host Memory : 64000 MB"},
      {"powered-off VM", "host-3", "poweredOff", 62000, true, 8, "SUCCESS"},
  };
  std::vector<std::string> mors;
  for (const Case& c : cases) {
    // Each host gets one VM of 1 vCPU and 1024 MB; the expected numbers follow from its
    // reservation, e.g. host-2 needs 62000 + 4096 = 66096 MB, with the 1024 MB not added.
    CorvelVMRuntime vm;
    vm.set_uuid(SeId("vm-on-" + c.host_mor));
    vm.set_name("vm-on-" + c.host_mor);
    vm.set_powerstate(c.powerstate);
    vm.set_num_cpu(1);
    vm.set_memory(1024);
    vm.set_memory_reservation(c.reservation);
    CorvelHostRuntime host = Host(c.host_mor);
    host.add_vm_uuids(vm.uuid());
    Put({&vm, &host});
    mors.push_back(c.host_mor);
  }
  // All three hosts go in one query with 0 vCPUs, so only memory and disk limit the count.
  const QueryHostsCapabilityRsp& rsp = QueryCapacity(mors, 0, 4096);
  // host-3's VM is powered off, so its 62000 MB reservation is ignored; 64000 / 4096 gives 15, and
  // the disk room of 8 caps the count at 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostInfo* h = Find(rsp, c.host_mor);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mem_ok(), c.mem_ok);
    EXPECT_EQ(h->resource_ok(), c.mem_ok);
    EXPECT_EQ(h->num_se_possible(), c.possible);
    EXPECT_EQ(h->reason_str(), c.reason);
  }
}

// Guards: removing both interested VMs of one host in one request gives the host up.
TEST_F(SeRoadPinsTest, InterestedVmsSharingAHostAreAddedAndRemovedTogether) {
  // A datacenter tied to the SE cloud and two hosts give the VMs below a place: vm-1 and vm-2
  // share host-1, vm-3 is on host-2.
  CorvelVcenterRuntime vc = *Get<CorvelVcenterRuntime>(corvel_test::kSeCloud);
  CorvelDCRuntime dc;
  dc.set_uuid(corvel_test::kSeDc);
  dc.set_vcenter_uuid(corvel_test::kSeCloud);
  CorvelHostRuntime h1 = Host("host-1");
  CorvelHostRuntime h2 = Host("host-2");
  Put({&vc, &dc, &h1, &h2});
  for (const auto& [mor, host] : std::vector<std::pair<std::string, std::string>>{
           {"vm-1", "host-1"}, {"vm-2", "host-1"}, {"vm-3", "host-2"}}) {
    CorvelVMRuntime vm;
    vm.set_uuid(SeId(mor));
    vm.set_managed_object_id(mor);
    vm.set_host(SeId(host));
    vm.set_cloud_uuid(corvel_test::kSeCloud);
    vm.set_vcenter_datacenter_uuid(corvel_test::kSeDc);
    Put(vm);
  }
  // Each request must complete within the call, exactly once; Bump counts the run.
  auto send = [&](bool add, const std::vector<std::string>& mors) {
    VIInterestedVMs req;
    for (const auto& mor : mors) req.add_vm_uuids(SeId(mor));
    VoidResponse rsp;
    int completed = 0;
    auto* done = google::protobuf::NewCallback(&Bump, &completed);
    if (add) {
      service_->VIAddInterestedVMs(nullptr, &req, &rsp, done);
    } else {
      service_->VIDelInterestedVMs(nullptr, &req, &rsp, done);
    }
    EXPECT_EQ(completed, 1);
  };
  // Reads interested_hosts from the last request the manager received under the given method.
  auto hosts_of = [&](const char* method) {
    const auto& req = mgr_.RequestOf<VIPerformanceMonitorVM>(mgr_.CallsOf(method).back());
    return std::vector<std::string>(req.interested_hosts().begin(), req.interested_hosts().end());
  };
  // Takes a member-function pointer so the same lambda reads either of the datacenter's interested
  // lists.
  auto interested = [&](const google::protobuf::RepeatedPtrField<CorvelInterestedEntity>& (
                            CorvelDCRuntime::*list)() const) {
    std::vector<std::string> out;
    auto dc = Get<CorvelDCRuntime>(corvel_test::kSeDc);
    for (const auto& e : (*dc.*list)()) out.push_back(e.interested_uuid());
    return out;
  };

  send(true, {"vm-1", "vm-2", "vm-3"});
  // The add request lists one host per VM by managed object id, with host-1 repeated, while the
  // datacenter keeps each host once, in uuid form.
  EXPECT_EQ(hosts_of("AddPerfMonitorVMs"),
            (std::vector<std::string>{"host-1", "host-1", "host-2"}));
  EXPECT_EQ(interested(&CorvelDCRuntime::interested_hosts),
            (std::vector<std::string>{SeId("host-1"), SeId("host-2")}));

  // Removing both VMs of host-1 in one request must give host-1 up; the remove request names hosts
  // in uuid form, and only host-2 and vm-3 stay interested.
  send(false, {"vm-1", "vm-2"});
  EXPECT_EQ(hosts_of("RemovePerfMonitorVMs"),
            (std::vector<std::string>{SeId("host-1"), SeId("host-1")}));
  EXPECT_EQ(interested(&CorvelDCRuntime::interested_hosts),
            std::vector<std::string>{SeId("host-2")});
  EXPECT_EQ(interested(&CorvelDCRuntime::interested_vms),
            std::vector<std::string>{SeId("vm-3")});
}

}  // namespace
