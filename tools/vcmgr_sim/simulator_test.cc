// Notifications and test knobs of the whole simulator, over loopback with simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/vcmgr_sim/request_bounds.h"
#include "tools/vcmgr_sim/sim_test_fixture.h"

namespace vcmgr_sim {
namespace {

using testing::kCloud;
using testing::kUrl;

// Datacenter uuid in the form used for every object: its MOR, "-", then the cloud uuid.
const std::string kDcUuid = std::string("datacenter-2-") + kCloud;

// The flags of each message of a sequence: the first opens a resynchronisation, all but the
// last announce more.
template <typename Msg>
void ExpectSequence(const std::vector<Msg>& msgs, size_t from, size_t count, bool resync) {
  // An assertion failure here returns only from this helper; the calling test goes on and its own
  // checks fail after it.
  ASSERT_GE(msgs.size(), from + count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Msg& m = msgs[from + i];
    // For count 3 the (resync, more) flags are (true, true), (false, true) and (false, false) when
    // resync is set.
    EXPECT_EQ(m.resync(), resync && i == 0);
    EXPECT_EQ(m.more(), i + 1 < count);
    EXPECT_EQ(m.vcenter_url(), kUrl);
    EXPECT_EQ(m.dc_uuid(), kDcUuid);
  }
}

class SimulatorTest : public testing::SimFixture {
 protected:
  // Creates an SE VM on host-2 with "Management Network" as its management network; the tests
  // expect its first vNIC on network-1.
  VICreateSEVMReq CreateRequest(const std::string& name) const {
    VICreateSEVMReq req;
    FillAdmin(req.mutable_admin());
    req.set_cloud_uuid(kCloud);
    req.set_datacenter(kDcUuid);
    VISeVmOvaParams* p = req.mutable_sevm_params();
    p->set_sevm_name(name);
    p->set_vcenter_host("host-2");
    p->set_vcenter_se_mgmt_nw("Management Network");
    p->set_vcenter_ovf_path("/opt/kyv/se.ova");
    return req;
  }

  VIDeleteSEVMReq DeleteRequest(const std::string& mor) const {
    VIDeleteSEVMReq req;
    FillAdmin(req.mutable_admin());
    req.set_cloud_uuid(kCloud);
    req.set_sevm_mor(mor);
    return req;
  }

  // Arms the fault for `count` later calls of the given API.
  void InjectFault(FAULT_API_TYPE api, int count) {
    VIFaultInjection fault;
    fault.set_api(api);
    fault.set_count(count);
    Send(&vCenterMgrService_Stub::InjectFault, fault);
  }

  // Every VM entry received so far, in order.
  std::vector<VIVMNotif> VmEntries() const {
    std::vector<VIVMNotif> out;
    // Flattens the batches in the order they arrived, so entry indexes run across message
    // boundaries.
    for (const auto& m : receiver_.vm) out.insert(out.end(), m.vm_notify_list().begin(), m.vm_notify_list().end());
    return out;
  }
};

TEST_F(SimulatorTest, ResyncThenSeVmCreateAndDeleteAreNotified) {
  Boot();
  StartVmMonitor();
  // 10 VMs in batches of 4.
  ASSERT_EQ(receiver_.vm.size(), 3u);
  // Ten entries at four per batch make three messages (4, 4 and 2), and only the first one opens
  // the resynchronisation.
  ExpectSequence(receiver_.vm, 0, 3, true);
  std::set<std::string> uuids;
  for (const auto& e : VmEntries()) {
    EXPECT_EQ(e.operation(), "enter");
    EXPECT_EQ(e.datacenter(), "datacenter-2");
    uuids.insert(e.vm_info().uuid());
  }
  EXPECT_EQ(uuids.size(), 10u);
  EXPECT_TRUE(uuids.count(std::string("vm-7-") + kCloud));

  VICreateSEVMRsp created;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-1"), &created));
  ASSERT_EQ(created.status(), CORVEL_SUCCESS) << created.status_string();
  // The create's notification is sent on its own, after the answer, so the test waits for it.
  ASSERT_TRUE(RunUntil([&] { return receiver_.vm.size() == 4; }));
  const VIGlobalVMNotif& add = receiver_.vm[3];
  EXPECT_FALSE(add.resync());
  EXPECT_FALSE(add.more());
  ASSERT_EQ(add.vm_notify_list_size(), 1);
  const VIVMNotif& entered = add.vm_notify_list(0);
  EXPECT_EQ(entered.operation(), "enter");
  EXPECT_EQ(entered.datacenter(), "datacenter-2");
  const CorvelVMRuntime& se = entered.vm_info();
  EXPECT_EQ(se.name(), "se-1");
  EXPECT_EQ(se.vcenter_vm_type(), VMTYPE_SE_VM);
  // Like every object uuid, the new VM's uuid is its MOR joined to the cloud uuid.
  EXPECT_EQ(se.uuid(), se.managed_object_id() + "-" + kCloud);
  EXPECT_EQ(se.host(), std::string("host-2-") + kCloud);
  EXPECT_EQ(se.se_ver(), 2);
  ASSERT_GT(se.guest_nic_size(), 0);
  EXPECT_EQ(se.guest_nic(0).label(), "Network adapter 1");
  // The first vNIC's MAC is the sevm_uuid returned by the create call.
  EXPECT_EQ(se.guest_nic(0).mac_addr(), created.sevm_uuid());
  EXPECT_EQ(se.guest_nic(0).network_uuid(), std::string("network-1-") + kCloud);

  VIDeleteSEVMRsp deleted;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::DeleteSEVM, DeleteRequest(se.managed_object_id()), &deleted));
  ASSERT_EQ(deleted.status(), SEVM_SUCCESS) << deleted.status_string();
  EXPECT_EQ(deleted.sevm_name(), "se-1");
  ASSERT_TRUE(RunUntil([&] { return receiver_.vm.size() == 5; }));
  ASSERT_EQ(receiver_.vm[4].vm_notify_list_size(), 1);
  const VIVMNotif& left = receiver_.vm[4].vm_notify_list(0);
  EXPECT_EQ(left.operation(), "leave");
  EXPECT_EQ(left.datacenter(), "DELETE");  // the connector finds the record by MOR
  EXPECT_EQ(left.vm_info().managed_object_id(), se.managed_object_id());
}

TEST_F(SimulatorTest, ResourceResyncCarriesDatacenterHostsClustersAndPortGroups) {
  Boot();
  Send(&vCenterMgrService_Stub::StartGlobalResourceNotif, MonitorRequest());
  ASSERT_TRUE(RunUntil([&] { return !receiver_.resource.empty() && !receiver_.resource.back().more(); }));
  // 3 hosts, 2 clusters and 4 port groups in batches of 4.
  ASSERT_EQ(receiver_.resource.size(), 3u);
  // The datacenter entry goes out once, in the first message, alongside the first hosts.
  ExpectSequence(receiver_.resource, 0, 3, true);
  int hosts = 0, clusters = 0, pgs = 0, dcs = 0;
  for (const auto& m : receiver_.resource) {
    hosts += m.host_notify_list_size();
    clusters += m.cluster_notify_list_size();
    pgs += m.pg_notify_list_size();
    dcs += m.dc_notify_list_size();
  }
  EXPECT_EQ(hosts, 3);
  EXPECT_EQ(clusters, 2);
  EXPECT_EQ(pgs, 4);
  ASSERT_EQ(receiver_.resource[0].dc_notify_list_size(), 1);
  EXPECT_EQ(dcs, 1);
  EXPECT_EQ(receiver_.resource[0].dc_notify_list(0).dc_info().managed_object_id(), "datacenter-2");
  EXPECT_EQ(receiver_.resource[0].host_notify_list(0).host_info().uuid(), std::string("host-1-") + kCloud);
}

TEST_F(SimulatorTest, MonitorFaultsAndRefusals) {
  Boot();
  // A wrong password is answered with a connection report instead of a resync.
  VIVcenterMonitorReq bad = MonitorRequest();
  bad.mutable_admin()->set_password("guess");
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, bad);
  ASSERT_TRUE(RunUntil([&] { return receiver_.status.size() == 1; }));
  EXPECT_FALSE(receiver_.status[0].connect_status());
  EXPECT_EQ(receiver_.status[0].status(), CORVEL_BAD_CREDENTIALS);

  // VM_MONITOR swallows one start; RESYNC_ERROR opens the next resync with an "error" entry.
  InjectFault(VM_MONITOR, 1);
  InjectFault(RESYNC_ERROR, 1);
  // VM_MONITOR swallows this start. The start inside StartVmMonitor is the one that registers,
  // which is why the count below is 1.
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, MonitorRequest());
  StartVmMonitor();
  ASSERT_EQ(receiver_.vm.size(), 3u);
  EXPECT_EQ(sim_->feed().vm_monitors(), 1u);
  const auto entries = VmEntries();
  // Ten VMs plus the "error" entry that RESYNC_ERROR puts at the head make 11 entries, still in
  // three messages (4, 4, 3).
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[0].operation(), "error");

  // CREATE_VM_RUNTIME_ERR reports the new VM without identity.
  InjectFault(CREATE_VM_RUNTIME_ERR, 1);
  VICreateSEVMRsp created;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-blank"), &created));
  ASSERT_EQ(created.status(), CORVEL_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return receiver_.vm.size() == 4; }));
  // The VM is reported without identity: its uuid holds only the "vm-" prefix.
  EXPECT_EQ(receiver_.vm[3].vm_notify_list(0).vm_info().uuid(), "vm-");

  // A bulk notification sends every VM again as changes.
  InjectFault(SIM_VM_BULK_NOTIF, 1);
  ASSERT_TRUE(RunUntil([&] { return receiver_.vm.size() == 7; }));
  // Eleven VMs (ten plus se-blank) go out again in three messages, flagged as a sequence but not
  // as a resynchronisation.
  ExpectSequence(receiver_.vm, 4, 3, false);
  EXPECT_EQ(receiver_.vm[4].vm_notify_list(0).operation(), "modify");

  // After a stop nothing more reaches the connector.
  Send(&vCenterMgrService_Stub::StopGlobalVMNotif, MonitorRequest());
  VICreateSEVMRsp unseen;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-unseen"), &unseen));
  ASSERT_EQ(unseen.status(), CORVEL_SUCCESS);
  // Flush lets every pending send finish, so an unchanged count shows the stopped monitor got
  // nothing.
  ASSERT_TRUE(Flush());
  EXPECT_EQ(receiver_.vm.size(), 7u);
  EXPECT_EQ(sim_->feed().vm_monitors(), 0u);
}

TEST_F(SimulatorTest, NotificationsWaitForTheConnectorAndArriveInOrder) {
  Boot(/*with_receiver=*/false);
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, MonitorRequest());
  VICreateSEVMRsp created;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-late"), &created));
  ASSERT_EQ(created.status(), CORVEL_SUCCESS);
  // The notifier has work queued but no link, because no receiver listens on the notification
  // port.
  ASSERT_TRUE(RunUntil([&] { return !sim_->notifier().idle() && !sim_->notifier().connected(); }));
  Advance(std::chrono::milliseconds(options_.notify.retry_ms));  // one more failed attempt
  EXPECT_TRUE(receiver_.vm.empty());

  // The connector comes up on the same port; the next attempt delivers everything.
  receiver_server_ = std::make_unique<TcpServer>(io_, options_.notify.port, &receiver_processor_);
  ASSERT_TRUE(receiver_server_->start_server());
  ASSERT_TRUE(RunUntil([&] {
    // Simulated time moves forward in the predicate itself, so each check gives the notifier one
    // more retry.
    Advance(std::chrono::milliseconds(options_.notify.retry_ms));
    return receiver_.vm.size() == 4;
  }));
  ExpectSequence(receiver_.vm, 0, 3, true);
  EXPECT_EQ(receiver_.vm[3].vm_notify_list(0).vm_info().name(), "se-late");
  // Four deliveries: three resynchronisation batches and then the create.
  EXPECT_EQ(sim_->notifier().stats().delivered, 4u);
}

// A rediscovery restarts the VM monitor while the window is full of the old stream's calls:
// once their answers come back, the new resynchronisation goes out although nothing else
// happens to wake the queue.
TEST_F(SimulatorTest, RestartWithTheWindowFullStillSendsTheNewStream) {
  // Limits the notifier to two calls awaiting answers.
  options_.notify.window = 2;
  Boot();
  receiver_.hold = true;
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, MonitorRequest());
  // The third batch of the first stream cannot leave while both slots are taken.
  ASSERT_TRUE(RunUntil([&] { return receiver_.held.size() == 2; }));  // 2 of 3 batches in flight
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, MonitorRequest());
  VIGetHostRsp after;
  // GetHosts is answered after the second start on the same connection, so once it returns the
  // restart has been handled.
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, VIGetHostReq(), &after));  // the restart is served
  // The receiver records held messages; none of the second stream has gone out yet.
  EXPECT_EQ(receiver_.vm.size(), 2u);

  receiver_.Release();
  ASSERT_TRUE(RunUntil([&] { return receiver_.vm.size() == 5 && !receiver_.vm.back().more(); }))
      << receiver_.vm.size() << " VM notifications";
  // The first stream's third batch is dropped: after the two old ones comes the full new stream of
  // three.
  ExpectSequence(receiver_.vm, 2, 3, /*resync=*/true);
  EXPECT_TRUE(Flush());
}

// What a hostile client sent: a huge cloud_uuid (every uuid of the answer repeats it) and
// unauthenticated monitor starts with huge texts while the connector's port was down.
TEST_F(SimulatorTest, RequestsOverTheirBoundsAreRefusedUnserved) {
  Boot();
  const struct {
    const char* name;
    size_t cloud_uuid_bytes;
    size_t url_bytes;
    Syserr want;
  } cases[] = {
      {"cloud uuid at its bound", kMaxCloudUuidBytes, 10, SYSERR_SUCCESS},
      {"cloud uuid one byte over", kMaxCloudUuidBytes + 1, 10, SYSERR_RPC_BAD_REQUEST},
      {"cloud uuid of 1 MiB", 1 << 20, 10, SYSERR_RPC_BAD_REQUEST},
      {"text at its bound", 10, kMaxRequestStringBytes, SYSERR_SUCCESS},
      {"text one byte over", 10, kMaxRequestStringBytes + 1, SYSERR_RPC_BAD_REQUEST},
      {"cloud uuid of 16 MiB: over the frame limit", 16 << 20, 10, SYSERR_RPC_CONN_DOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VIGetHostReq req;
    FillAdmin(req.mutable_admin());
    req.mutable_admin()->set_vcenter_url(std::string(c.url_bytes, 'u'));
    req.set_cloud_uuid(std::string(c.cloud_uuid_bytes, 'c'));
    req.set_datacenter("datacenter-2");
    VIGetHostRsp rsp;
    Syserr failure = SYSERR_SUCCESS;
    // The result is ignored: `failure` carries the transport outcome, and the checks below compare
    // it with the case.
    Call(&vCenterMgrService_Stub::GetHosts, req, &rsp, &failure);
    EXPECT_EQ(failure, c.want);
    if (c.want == SYSERR_SUCCESS) {
      // Within the bounds the request is served (and refused for its unknown address).
      EXPECT_EQ(rsp.status(), CORVEL_CONN_FAILURE) << rsp.status_string();
    }
  }
  ASSERT_TRUE(Connect());  // the link given up for the oversized frame
  VIVcenterMonitorReq huge = MonitorRequest();
  huge.mutable_admin()->set_vcenter_url(std::string(1 << 20, 'u'));
  huge.set_dc_uuid(std::string(1 << 20, 'd'));
  // Over its bounds, the start is refused before the service runs. No monitor is registered and no
  // connection report is queued, although the password is right.
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, huge);
  VIGetHostRsp after;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, VIGetHostReq(), &after));  // served in order
  EXPECT_EQ(sim_->feed().vm_monitors(), 0u);
  // The queue is empty, which shows the refused start left nothing waiting to be sent.
  EXPECT_EQ(sim_->notifier().queued_bytes(), 0u);
}

TEST_F(SimulatorTest, WhatWaitsForAnAbsentConnectorIsBounded) {
  // Caps the bytes waiting for the notification link at 64 KiB.
  options_.notify.max_queued_bytes = 64 << 10;
  Boot(/*with_receiver=*/false);
  VIVcenterMonitorReq refused = MonitorRequest();
  refused.mutable_admin()->set_password("wrong");
  // Each refused start queues a connection report. A dc_uuid at its largest allowed size makes
  // most of the hundred reports too big to fit under the cap.
  refused.set_dc_uuid(std::string(kMaxRequestStringBytes, 'd'));
  for (int i = 0; i < 100; ++i) Send(&vCenterMgrService_Stub::StartGlobalVMNotif, refused);
  VIGetHostRsp after;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::GetHosts, VIGetHostReq(), &after));  // served in order
  const Notifier& notifier = sim_->notifier();
  EXPECT_LE(notifier.queued_bytes(), options_.notify.max_queued_bytes);
  EXPECT_GT(notifier.stats().refused, 80u);
  // Reports not refused stayed queued, and each of them must arrive once the receiver is up.
  const uint64_t kept = 100 - notifier.stats().refused;

  // The connector comes up: what was kept arrives, and the queue is empty again.
  receiver_server_ = std::make_unique<TcpServer>(io_, options_.notify.port, &receiver_processor_);
  ASSERT_TRUE(receiver_server_->start_server());
  ASSERT_TRUE(RunUntil([&] {
    Advance(std::chrono::milliseconds(options_.notify.retry_ms));
    return receiver_.status.size() == kept;
  }));
  EXPECT_EQ(notifier.queued_bytes(), 0u);
  EXPECT_EQ(receiver_.status[0].status(), CORVEL_BAD_CREDENTIALS);
}

TEST_F(SimulatorTest, LatencyDelaysAnswersOnTheClock) {
  options_.shape.latency_ms = 250;
  Boot();
  VcenterLogin login;
  login.set_vcenter_url(kUrl);
  login.set_username(testing::kUser);
  login.set_password(testing::kPassword);
  VcenterLoginRsp rsp;
  // The 30 is the call's deadline in seconds, which the no-answer test below waits out.
  TcpClientRpcController ctl(nullptr, 30);
  bool done = false;
  stub_->VerifyLogin(&ctl, &login, &rsp, google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done));
  // The call is parked in the shaper until simulated time passes the latency.
  ASSERT_TRUE(RunUntil([&] { return sim_->shaper().delayed() == 1; }));
  // The context ran out of work in RunUntil, so it is restarted. Polling it without moving the
  // clock shows the parked answer does not leave early.
  io_.restart();
  io_.poll();
  EXPECT_FALSE(done);
  Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_FALSE(ctl.Failed());
  EXPECT_EQ(rsp.status(), CORVEL_SUCCESS);
}

TEST_F(SimulatorTest, DropAfterClosesTheLinkThenServesAgain) {
  options_.shape.drop_after = 2;
  Boot();
  VcenterLogin login;
  login.set_vcenter_url(kUrl);
  login.set_username(testing::kUser);
  login.set_password(testing::kPassword);
  // With drop_after 2, the first two calls are answered and the third finds its link closed.
  const Syserr want[] = {SYSERR_SUCCESS, SYSERR_SUCCESS, SYSERR_RPC_CONN_DOWN};
  for (Syserr w : want) {
    VcenterLoginRsp rsp;
    Syserr got = SYSERR_SUCCESS;
    Call(&vCenterMgrService_Stub::VerifyLogin, login, &rsp, &got);
    EXPECT_EQ(got, w);
  }
  EXPECT_EQ(sim_->shaper().drops(), 1u);
  // After the drop, a new connection is served normally.
  ASSERT_TRUE(Connect());
  VcenterLoginRsp again;
  EXPECT_TRUE(Call(&vCenterMgrService_Stub::VerifyLogin, login, &again));
}

TEST_F(SimulatorTest, NoAnswerServesTheCallButNeverAnswers) {
  options_.shape.no_answer = true;
  Boot();
  const VICreateSEVMReq req = CreateRequest("se-silent");
  VICreateSEVMRsp rsp;
  TcpClientRpcController ctl(nullptr, 30);
  bool done = false;
  stub_->CreateSEVM(&ctl, &req, &rsp, google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done));
  // The VM exists, so the service did run the create although the caller has no answer.
  ASSERT_TRUE(RunUntil([&] { return sim_->inventory().FindVmByName("se-silent") != nullptr; }));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(done);
  Advance(std::chrono::seconds(30));  // the caller's deadline
  ASSERT_TRUE(RunUntil([&] { return done; }));
  // The controller times out on its own deadline; no answer was ever sent.
  EXPECT_EQ(ctl.error_code(), SYSERR_RPC_TIMED_OUT);
}

TEST_F(SimulatorTest, ReloadReportsTheDifferencesAndKeepsCreatedSeVms) {
  Boot();
  StartVmMonitor();
  Send(&vCenterMgrService_Stub::StartGlobalResourceNotif, MonitorRequest());
  ASSERT_TRUE(RunUntil([&] { return !receiver_.resource.empty() && !receiver_.resource.back().more(); }));
  VICreateSEVMRsp created;
  ASSERT_TRUE(Call(&vCenterMgrService_Stub::CreateSEVM, CreateRequest("se-kept"), &created));
  ASSERT_EQ(created.status(), CORVEL_SUCCESS);
  ASSERT_TRUE(Flush());
  const size_t vm_before = receiver_.vm.size();
  const size_t res_before = receiver_.resource.size();

  // The file as it would be edited: one VM gone, one port group renamed, a host added, and the
  // vCenter disconnected.
  SimInventory next;
  std::string error;
  // A freshly generated file lacks se-kept; Reload carries it over because host-2 is still in the
  // file.
  ASSERT_TRUE(GenerateInventory(sizes_, &next, &error)) << error;
  next.mutable_vcenter()->set_url(kUrl);
  next.mutable_vcenter()->set_connected(false);
  next.mutable_vms()->DeleteSubrange(4, 1);  // vm-5
  next.mutable_port_groups(2)->set_name("dvpg-renamed");
  // A new host in an existing cluster, reported as a single host "enter".
  CorvelHostRuntime* host = next.add_hosts();
  host->set_managed_object_id("host-40");
  host->set_name("esx-new.sim.local");
  host->set_cluster_uuid("domain-c1");
  ASSERT_TRUE(sim_->Reload(std::move(next), &error)) << error;
  ASSERT_TRUE(Flush());

  EXPECT_NE(sim_->inventory().FindVmByName("se-kept"), nullptr);
  // VMs on the renamed port group change (their vNIC's network name); then vm-5 leaves.
  size_t renamed = 0;
  for (const auto& vm : sim_->inventory().data().vms()) {
    for (const auto& nic : vm.guest_nic()) renamed += nic.network_name() == "dvpg-renamed";
  }
  ASSERT_EQ(receiver_.vm.size(), vm_before + renamed + 1);
  for (size_t i = vm_before; i < vm_before + renamed; ++i) {
    EXPECT_EQ(receiver_.vm[i].vm_notify_list(0).operation(), "modify");
  }
  const VIVMNotif& left = receiver_.vm.back().vm_notify_list(0);
  EXPECT_EQ(left.operation(), "leave");
  EXPECT_EQ(left.vm_info().managed_object_id(), "vm-5");
  std::set<std::string> ops;
  for (size_t i = res_before; i < receiver_.resource.size(); ++i) {
    const auto& m = receiver_.resource[i];
    for (const auto& h : m.host_notify_list()) ops.insert("host " + h.operation() + " " + h.host_info().managed_object_id());
    for (const auto& p : m.pg_notify_list()) ops.insert("pg " + p.operation() + " " + p.pg_info().name());
  }
  // Only the new host and the renamed port group produce resource notifications; the set ignores
  // their order.
  EXPECT_EQ(ops, (std::set<std::string>{"host enter host-40", "pg modify dvpg-renamed"}));
  // Setting connected to false yields exactly one connection report, with connect_status false.
  ASSERT_EQ(receiver_.status.size(), 1u);
  EXPECT_FALSE(receiver_.status[0].connect_status());

  // A broken file changes nothing.
  SimInventory broken;
  ASSERT_TRUE(GenerateInventory(sizes_, &broken, &error));
  // host-77 is in no host list, so the reload is refused before anything changes.
  broken.mutable_vms(0)->set_host("host-77");
  EXPECT_FALSE(sim_->Reload(std::move(broken), &error));
  EXPECT_EQ(error, "vms[0].host: 'host-77' names no host");
  // host-40, added by the earlier reload, is still there.
  EXPECT_NE(sim_->inventory().FindHost("host-40"), nullptr);
}

// vCenter reports a VM that changed hosts and both hosts again, since the VM list of each
// changed; a VM change that is no move reports no host.
TEST_F(SimulatorTest, MovedVmIsReportedWithBothItsHosts) {
  Boot();
  StartVmMonitor();
  Send(&vCenterMgrService_Stub::StartGlobalResourceNotif, MonitorRequest());
  ASSERT_TRUE(RunUntil([&] { return !receiver_.resource.empty() && !receiver_.resource.back().more(); }));
  ASSERT_TRUE(Flush());
  std::string vm;
  for (const auto& v : sim_->inventory().data().vms()) {
    // The last VM found on host-1 is the one moved in every case.
    if (v.host() == "host-1") vm = v.managed_object_id();
  }
  ASSERT_FALSE(vm.empty()) << "no VM on host-1";

  struct Case {
    const char* name;
    std::function<void(SimInventory*)> edit;
    std::vector<std::string> want_hosts;  // host notifications: operation, MOR, whether it lists the VM
  };
  auto vm_of = [&](SimInventory* inv) {
    for (auto& v : *inv->mutable_vms()) {
      if (v.managed_object_id() == vm) return &v;
    }
    // Gives null when the VM is absent, so a case editing a missing VM crashes rather than editing
    // another VM.
    return static_cast<CorvelVMRuntime*>(nullptr);
  };
  // The cases run in order and each starts from what the previous one left. The third case moves
  // the VM from host-3 back to host-1.
  const Case cases[] = {
      {"moved", [&](SimInventory* inv) { vm_of(inv)->set_host("host-3"); },
       {"modify host-1 without", "modify host-3 with"}},
      {"renamed, not moved", [&](SimInventory* inv) { vm_of(inv)->set_name("renamed"); }, {}},
      {"moved back to a host changed as well: that host is reported once",
       [&](SimInventory* inv) {
         vm_of(inv)->set_host("host-1");
         inv->mutable_hosts(0)->set_name("esx-renamed");
       },
       {"modify host-1 with", "modify host-3 without"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t vm_before = receiver_.vm.size();
    const size_t res_before = receiver_.resource.size();
    // Starts from the current contents, carried-over VMs included, so only the case's edit
    // differs.
    SimInventory next = sim_->inventory().data();
    c.edit(&next);
    std::string error;
    ASSERT_TRUE(sim_->Reload(std::move(next), &error)) << error;
    ASSERT_TRUE(Flush());
    ASSERT_EQ(receiver_.vm.size(), vm_before + 1);
    const VIVMNotif& changed = receiver_.vm.back().vm_notify_list(0);
    EXPECT_EQ(changed.operation(), "modify");
    // The VM's host is given as the uuid of the host it is on now.
    EXPECT_EQ(changed.vm_info().host(), ObjectUuid(sim_->inventory().FindVm(vm)->host(), kCloud));
    std::vector<std::string> hosts;
    for (size_t i = res_before; i < receiver_.resource.size(); ++i) {
      for (const auto& h : receiver_.resource[i].host_notify_list()) {
        const auto& uuids = h.host_info().vm_uuids();
        const bool lists = std::find(uuids.begin(), uuids.end(), ObjectUuid(vm, kCloud)) != uuids.end();
        hosts.push_back(h.operation() + " " + h.host_info().managed_object_id() + (lists ? " with" : " without"));
      }
    }
    // A rename alone gives an empty list: a VM change that is no move touches no host.
    EXPECT_EQ(hosts, c.want_hosts);
  }
}

// SIGUSR2: every connection is closed at once, as a network failure would; calls waiting out
// their latency are lost with them, clients reconnect to the same port and notifications in
// flight arrive once the link to the connector is back.
TEST_F(SimulatorTest, DroppingConnectionsClosesEveryLinkAndTheyRecover) {
  // Each call waits 100 ms of simulated time before it is served.
  options_.shape.latency_ms = 100;
  Boot();
  const uint16_t port = sim_->port();
  receiver_.hold = true;
  Send(&vCenterMgrService_Stub::StartGlobalVMNotif, MonitorRequest());
  // The monitor start is parked; moving the clock by the latency serves it, and its three batches
  // leave and are held.
  ASSERT_TRUE(RunUntil([&] { return sim_->shaper().delayed() == 1; }));
  Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(RunUntil([&] { return receiver_.held.size() == 3; }));  // the whole resync in flight
  const VICreateSEVMReq create = CreateRequest("se-lost");
  VICreateSEVMRsp rsp;
  TcpClientRpcController ctl(nullptr, 30);
  bool done = false;
  stub_->CreateSEVM(&ctl, &create, &rsp, google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done));
  // The create is parked as well, so the drop below must discard it.
  ASSERT_TRUE(RunUntil([&] { return sim_->shaper().delayed() == 1; }));
  // Saved so the wait below can see the client's link go down again.
  const int downs = downs_;

  std::string error;
  ASSERT_TRUE(sim_->DropConnections(&error)) << error;
  EXPECT_EQ(sim_->port(), port);
  // The client's pending create fails with CONN_DOWN when its link closes.
  ASSERT_TRUE(RunUntil([&] { return downs_ > downs && done; }));
  EXPECT_EQ(ctl.error_code(), SYSERR_RPC_CONN_DOWN);
  // Moving past the latency shows that the discarded create was never served later.
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(sim_->inventory().FindVmByName("se-lost"), nullptr);  // never served
  EXPECT_FALSE(sim_->notifier().connected());

  // The connector's answers were lost with the link: the resync is sent again once it is back.
  receiver_.Release();
  ASSERT_TRUE(RunUntil([&] {
    Advance(std::chrono::milliseconds(options_.notify.retry_ms));
    // The three held batches plus the three sent again make six messages.
    return receiver_.vm.size() == 6;
  }));
  ExpectSequence(receiver_.vm, 3, 3, /*resync=*/true);
  // Two links, the first and the one after the drop. The three held batches, whose answers were
  // lost, do not count as delivered.
  EXPECT_EQ(sim_->notifier().stats().links, 2u);
  EXPECT_EQ(sim_->notifier().stats().delivered, 3u);

  // Clients are served again on the same port.
  ASSERT_TRUE(Connect());
  done = false;
  VICreateSEVMRsp again;
  TcpClientRpcController ctl2(nullptr, 30);
  const VICreateSEVMReq retry = CreateRequest("se-again");
  stub_->CreateSEVM(&ctl2, &retry, &again, google::protobuf::NewCallback(+[](bool* d) { *d = true; }, &done));
  // On the new server the shaper applies the latency again.
  ASSERT_TRUE(RunUntil([&] { return sim_->shaper().delayed() == 1; }));
  Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_FALSE(ctl2.Failed());
  EXPECT_EQ(again.status(), CORVEL_SUCCESS) << again.status_string();
}

}  // namespace
}  // namespace vcmgr_sim
