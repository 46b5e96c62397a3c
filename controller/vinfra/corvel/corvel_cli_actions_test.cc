// The diagnostic service's actions: forwarding to the main service, rediscovery, fault
// injection, network deletion and the VMs of a subnet.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "controller/vinfra/corvel/corvel_cli_fixture.h"
#include "platform/siblings/recording_service.h"

namespace {

using corvel_test::Drain;
using corvel_test::kCliCloud;
using CliTest = corvel_test::CliFixture;

// The main service's queue served by a recording stand-in, to see what reaches it.
class ForwardTest : public CliTest {
 protected:
  // Unsubscribes the real main service's queue first, so forwarded calls land in the recording
  // service rather than being served.
  void SetUp() override {
    CliTest::SetUp();
    TaskQueue::UnsubscribeFromTaskQueuePattern(CorvelServiceImpl::svc_q_name());
    main_ = std::make_unique<RecordingService>(CorvelService::descriptor());
    ASSERT_TRUE(main_->Subscribe());
  }
  void TearDown() override {
    // The recorder is dropped before the base teardown, matching the reverse order of SetUp.
    main_.reset();
    CliTest::TearDown();
  }

  // Whether the main service received `method` with exactly `request`.
  bool Received(const std::string& method, const google::protobuf::Message& request) {
    // Matches the method name and requires full message equality, so any field lost or changed
    // while forwarding fails the check.
    for (const auto& call : main_->calls()) {
      if (call.method == method &&
          google::protobuf::util::MessageDifferencer::Equals(*call.request, request)) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<RecordingService> main_;
};

// Uses one request per forwarded action, with nested and repeated fields. The test checks that
// each call is answered before the queue runs and that each request arrives unchanged afterwards.
TEST_F(ForwardTest, EachActionIsAnsweredAtOnceAndReachesTheMainServiceWhole) {
  VICreateSEReq create;
  create.set_cloud_uuid(kCliCloud);
  create.set_cookie("ck-1");
  create.mutable_se_params()->set_sevm_name("se-1");
  create.mutable_se_params()->set_vcenter_host("host-10");
  create.add_vcenter_vnic_portgroups("dvportgroup-20-cloud-cli");
  VISetMgmtIpSEReq mgmt;
  mgmt.set_cloud_uuid(kCliCloud);
  mgmt.set_sevm_uuid("se-1");
  mgmt.mutable_ip_params()->set_dhcp_enabled(true);
  VIDeleteSEReq del;
  del.set_sevm_uuid("se-1");
  del.set_cloud_uuid(kCliCloud);
  VISetvNicNwReq vnic;
  vnic.set_cloud_uuid(kCliCloud);
  vnic.set_sevm_uuid("se-1");
  vnic.add_vcenter_vnic_info()->set_mac_addr("00:50:56:00:00:01");

  // Keeps pointers to each call's completion counter and response, so they can be checked both
  // before and after draining.
  const std::vector<std::pair<int*, RPCResponse*>> calls = [&] {
    std::vector<std::pair<int*, RPCResponse*>> out;
    auto* a = Serve(&CorvelCliServiceImpl::Spawn, create);
    out.emplace_back(&a->completed, &a->response);
    auto* b = Serve(&CorvelCliServiceImpl::Setmgmtip, mgmt);
    out.emplace_back(&b->completed, &b->response);
    auto* c = Serve(&CorvelCliServiceImpl::Modifymgmtip, mgmt);
    out.emplace_back(&c->completed, &c->response);
    auto* d = Serve(&CorvelCliServiceImpl::Remove, del);
    out.emplace_back(&d->completed, &d->response);
    auto* e = Serve(&CorvelCliServiceImpl::Setvnic, vnic);
    out.emplace_back(&e->completed, &e->response);
    return out;
  }();
  for (const auto& [completed, response] : calls) {
    // A count of 1 before Drain proves the answer does not wait for the main service.
    EXPECT_EQ(*completed, 1);  // before the main service has run
    EXPECT_EQ(response->rpc_status(), 0u);
  }
  // Nothing is delivered until Drain runs the task queue.
  EXPECT_TRUE(main_->calls().empty());
  Drain(io_);
  EXPECT_TRUE(Received("VICreateSE", create));
  EXPECT_TRUE(Received("VISetMgmtIpSE", mgmt));
  // Setmgmtip and Modifymgmtip send the same request; only the method name tells them apart.
  EXPECT_TRUE(Received("VIModifyMgmtIpSE", mgmt));
  EXPECT_TRUE(Received("VIDeleteSE", del));
  EXPECT_TRUE(Received("VISetvNicNw", vnic));
  // Still 1 after the handlers have run, so `done` ran only once per call.
  for (const auto& [completed, response] : calls) EXPECT_EQ(*completed, 1);
}

TEST_F(ForwardTest, AnActionWithNoMainServiceToTakeItStillAnswersAndFreesItsCall) {
  // With the queue unserved, the forwarded request has no receiver. The call must still have been
  // answered once with status 0.
  main_.reset();  // nobody serves the main service's queue
  VIDeleteSEReq del;
  del.set_sevm_uuid("se-1");
  auto* call = Serve(&CorvelCliServiceImpl::Remove, del);
  Drain(io_);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
}

// The cloud name is carried into a VIVcenterRediscoverReq, and the call is answered before Drain.
TEST_F(ForwardTest, RediscoverSendsTheCloudOneWay) {
  RPCRequest req;
  req.mutable_action_params()->mutable_rediscover_vcenter_param()->set_cloud("lab");
  auto* call = Serve(&CorvelCliServiceImpl::Rediscover, req);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  Drain(io_);
  VIVcenterRediscoverReq expected;
  expected.set_cloud("lab");
  EXPECT_TRUE(Received("VIRediscoverVcenter", expected));
}

// Uses the plain fixture, so the real main service receives the request. It refuses the unknown
// cloud, and the manager never sees CreateSEVM, yet the CLI answer is still 0.
TEST_F(CliTest, SpawnAnswersAtOnceAlsoWhenTheCreationFails) {
  VICreateSEReq create;
  create.set_cloud_uuid("cloud-unknown");
  create.mutable_se_params()->set_sevm_name("se-1");
  auto* call = Serve(&CorvelCliServiceImpl::Spawn, create);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  Drain(io_);  // the main service refuses it; only the log hears of it
  EXPECT_EQ(mgr_.Count("CreateSEVM"), 0u);
  EXPECT_EQ(call->completed, 1);
}

// ---------------------------------------------------------------------------------------------
// Fault injection

TEST_F(CliTest, FaultsReachTheSideThatActsOnThemAndAreClearedEverywhere) {
  // `manager` expects one InjectFault at the vCenter manager; `table` expects an entry in the
  // service's fault map.
  struct Case {
    FAULT_API_TYPE api;
    bool manager;
    bool table;
  };
  // The cases follow ManagerActsOn and the check against DISC_PGNAME_ERR: one fault per side only,
  // and the two discovery faults on both sides.
  const Case cases[] = {
      {SIMULATE_OVA_ERR, true, false},   {CREATE_SE_CORVEL, false, true},
      {DISC_PGNAME_ERR, true, true},     {DISC_DC_ERR, true, true},
      {DISC_DCDETAILS_ERR, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FAULT_API_TYPE_Name(c.api));
    // The count is taken before each case, so each case checks how much it added.
    const size_t sent = mgr_.Count("InjectFault");
    VIFaultInjection fault;
    fault.set_api(c.api);
    fault.set_count(2);
    fault.set_status(SEVM_CREATE_FAIL_NO_CPU);
    auto* call = Serve(&CorvelCliServiceImpl::Faultinject, fault);
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    // ASSERT rather than EXPECT, so the last call is read only when this case actually sent one.
    ASSERT_EQ(mgr_.Count("InjectFault"), sent + (c.manager ? 1 : 0));
    if (c.manager) {
      const auto& forwarded =
          mgr_.RequestOf<VIFaultInjection>(mgr_.CallsOf("InjectFault").back());
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(forwarded, fault));
    }
    // Four of the five cases land in the table; the size check after the loop counts them.
    EXPECT_EQ(service_->fault_map().count(c.api), c.table ? 1u : 0u);
  }
  // The armed faults, as the service lists them, fire with their status.
  EXPECT_EQ(service_->fault_map().size(), 4u);
  // Starts from SEVM_SUCCESS, so a passing check proves the stored status was written into it.
  VCENTER_MGR_STATUS status = SEVM_SUCCESS;
  EXPECT_TRUE(service_->CheckForFaultInject(CREATE_SE_CORVEL, &status));
  EXPECT_EQ(status, SEVM_CREATE_FAIL_NO_CPU);

  VIFaultInjection clear;
  clear.set_api(CLEAR_ALL_FAULTS);
  const size_t sent = mgr_.Count("InjectFault");
  auto* call = Serve(&CorvelCliServiceImpl::Faultinject, clear);
  EXPECT_EQ(call->completed, 1);
  // The clear goes to the manager even though its value does not fall in the manager-only range.
  EXPECT_EQ(mgr_.Count("InjectFault"), sent + 1);
  EXPECT_EQ(mgr_.RequestOf<VIFaultInjection>(mgr_.CallsOf("InjectFault").back()).api(),
            CLEAR_ALL_FAULTS);
  // The same clear also empties the local fault table.
  EXPECT_TRUE(service_->fault_map().empty());
}

// ---------------------------------------------------------------------------------------------
// Networks

TEST_F(CliTest, DeletenetworkSendsTheCloudsNetworkOrNothing) {
  // Registers kCliCloud; the expectations below show its inventory carries kUrl and kCliDcUuid.
  AddCloud();
  RPCRequest req;
  auto* filter = req.mutable_action_params()->mutable_vi_delete_network_filter();
  filter->set_cloud_uuid(kCliCloud);
  filter->set_network_uuid("dvportgroup-21-cloud-cli");
  auto* call = Serve(&CorvelCliServiceImpl::Deletenetwork, req);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  ASSERT_EQ(mgr_.Count("DeleteNetwork"), 1u);
  // The URL and datacenter in the sent request were filled from the inventory; the filter never
  // carried them.
  const auto& sent = mgr_.RequestOf<VIDeleteNetworkFilter>(mgr_.CallsOf("DeleteNetwork")[0]);
  EXPECT_EQ(sent.cloud_uuid(), kCliCloud);
  EXPECT_EQ(sent.network_uuid(), "dvportgroup-21-cloud-cli");
  EXPECT_EQ(sent.vcenter_url(), corvel_test::kUrl);
  EXPECT_EQ(sent.datacenter(), corvel_test::kCliDcUuid);

  // An unknown cloud must leave the manager's count at 1 and still answer 0.
  filter->set_cloud_uuid("cloud-none");
  auto* none = Serve(&CorvelCliServiceImpl::Deletenetwork, req);
  EXPECT_EQ(none->completed, 1);
  EXPECT_EQ(none->response.rpc_status(), 0u);
  EXPECT_EQ(mgr_.Count("DeleteNetwork"), 1u);
}

// Builds one guest address entry: the subnet string, the address and the prefix mask.
CorvelIPSubnetRuntime GuestIp(const std::string& subnet, const std::string& addr, int mask) {
  CorvelIPSubnetRuntime ip;
  ip.set_ip_subnet(subnet);
  ip.mutable_prefix()->mutable_ip_addr()->set_addr(addr);
  ip.mutable_prefix()->set_mask(mask);
  return ip;
}

TEST_F(CliTest, NetworkSubnetVmsListsTheAddressesInTheSubnetOfTheNamedNetwork) {
  AddCloud();
  CorvelVMRuntime a;
  a.set_uuid("vm-1-cloud-cli");
  a.set_name("web-1");
  auto* web = a.add_guest_nic();
  web->set_network_name("N");
  *web->add_guest_ip() = GuestIp("10.1.1.0", "10.1.1.5", 24);
  *web->add_guest_ip() = GuestIp("10.2.0.0", "10.2.0.7", 16);
  *web->add_guest_ip() = GuestIp("10.1.1.0", "10.1.1.8", 25);
  // This NIC has a matching subnet and mask but the wrong network, so it must be left out.
  auto* other = a.add_guest_nic();
  other->set_network_name("M");
  *other->add_guest_ip() = GuestIp("10.1.1.0", "10.1.1.9", 24);
  CorvelVMRuntime b;
  b.set_uuid("vm-2-cloud-cli");
  b.set_name("web-2");
  auto* nic = b.add_guest_nic();
  nic->set_network_name("N");
  *nic->add_guest_ip() = GuestIp("10.1.1.0", "10.1.1.6", 24);
  Put({&a, &b});

  RPCRequest req;
  req.set_obj_type(VINETWORKSUBNETVMS);
  req.set_uuid(kCliCloud);
  auto* f = req.mutable_filter()->mutable_vi_network_subnet_filter();
  f->set_network_name("N");
  f->set_ip_subnet("10.1.1.0");
  f->set_mask(24);
  // The subnet listing is reached through Read with obj_type VINETWORKSUBNETVMS.
  auto* call = Serve(&CorvelCliServiceImpl::Read, req);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  ASSERT_EQ(call->response.resource().vi_network_subnet_vms_size(), 1);
  const auto& vms = call->response.resource().vi_network_subnet_vms(0).vms();
  // Two matches: web-1 contributes one of its four addresses and web-2 its only one.
  ASSERT_EQ(vms.size(), 2);
  EXPECT_EQ(vms[0].name(), "web-1");
  EXPECT_EQ(vms[0].ip_addr(), "10.1.1.5/24");
  EXPECT_EQ(vms[1].name(), "web-2");
  EXPECT_EQ(vms[1].ip_addr(), "10.1.1.6/24");

  req.set_uuid("cloud-none");
  auto* unknown = Serve(&CorvelCliServiceImpl::Read, req);
  EXPECT_EQ(unknown->completed, 1);
  // An unknown vCenter UUID is the one case answered with status 1.
  EXPECT_EQ(unknown->response.rpc_status(), 1u);
}

}  // namespace
