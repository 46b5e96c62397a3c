// The diagnostic service's frame: Read's dispatch, the completion convention, the datastore
// dumps, host resources, the host-access override and the cloud status summary.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_cli_fixture.h"
#include "platform/common/page_cursor.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/svc_rpc_controller.h"
#include "proto/options.pb.h"
#include "proto/sibling_services.pb.h"

namespace {

using corvel_test::Drain;
using corvel_test::kCliCloud;
using CliTest = corvel_test::CliFixture;

// The size of the list `field` of the response's resource.
int ListSize(const RPCResponse& rsp, const std::string& field) {
  const auto& res = rsp.resource();
  return res.GetReflection()->FieldSize(res, res.GetDescriptor()->FindFieldByName(field));
}

TEST_F(CliTest, ReadHandsEachHandledTypeToItsMemberAndRefusesOthers) {
  // The cloud must exist so that the cloud-scoped handlers find an inventory for kCliCloud instead
  // of refusing the call.
  AddCloud();
  struct Case {
    KyvObjectType type;
    const char* manager_method;  // null: answered from the datastore
    const char* list;
  };
  const Case cases[] = {
      {INTERESTEDVMS, "GetInterestedVMs", "interested_vms"},
      {INTERESTEDHOSTS, "GetInterestedHosts", "interested_hosts"},
      {VCENTERSUPPORTEDCOUNTERS, "GetSupportedCounters", "vcenter_supported_counters"},
      {ENTITYCOUNTERS, "GetEntityCounters", "entity_counters"},
      {SEVMCREATEPROGRESS, "GetSEVMCreateProgress", "sevm_create_progress"},
      {VISUBFOLDERS, "GetSubfolders", "vi_subfolders"},
      {VIDATASTORE, "GetDatastores", "vi_datastores"},
      {VIHOSTRESOURCES, nullptr, "vi_hostresources"},
      {VINETWORKSUBNETVMS, nullptr, "vi_network_subnet_vms"},
      {VIDATASTORECONTENTS, nullptr, "datastore_contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KyvObjectType_Name(c.type));
    // Every case sends the same request, the cloud uuid plus a CORVELHOST table filter, and each
    // handler reads only what it needs; for VIDATASTORECONTENTS this dumps the host table.
    auto* call = Read(c.type, [](RPCRequest* r) {
      r->set_uuid(kCliCloud);
      r->mutable_filter()->mutable_vi_redis_datastore_filter()->set_table(CORVELHOST);
    });
    if (c.manager_method != nullptr) {
      EXPECT_EQ(call->completed, 0);  // the handler completes it
      // AnswerOk plays the vCenter manager's answer to the named method. Only then does the
      // response handler complete the call, taking completed from 0 to 1.
      ASSERT_TRUE(AnswerOk(c.manager_method));
    }
    // A count of exactly 1 also shows that no path completes a call twice.
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    EXPECT_EQ(ListSize(call->response, c.list), 1);
  }
  // Two examples of types Read has no branch for; each is refused synchronously.
  for (KyvObjectType other : {OBJECT_TYPE_NONE, SERVERUPDATEREQ}) {
    auto* call = Read(other);
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 1u);
    EXPECT_EQ(call->response.error_message(),
              "Unsupported object type " + std::to_string(static_cast<int>(other)));
  }
}

// When the served controller is a SvcRpcController, Read completes the call through the
// controller's callback and leaves `done` unrun, whatever the answer to the request's type is.
TEST_F(CliTest, ACallIsCompletedThroughItsServedControllerOnce) {
  SvcRpcController served;
  int through_controller = 0;
  int through_done = 0;
  served.set_callback(google::protobuf::NewCallback(&Bump, &through_controller));
  RPCRequest req;
  req.set_obj_type(HOST);
  RPCResponse rsp;
  google::protobuf::Closure* done = google::protobuf::NewPermanentCallback(&Bump, &through_done);
  cli_->Read(&served, &req, &rsp, done);
  EXPECT_EQ(through_controller, 1);
  EXPECT_EQ(through_done, 0);
  // A permanent callback does not delete itself when run, so the test frees it; here it was never
  // run at all.
  delete done;
}

// ---------------------------------------------------------------------------------------------
// Dumps

class DumpTest : public CliTest {
 protected:
  // Goes through Read with a table filter but no uuid and no page size, which asks for the whole
  // table in one answer.
  corvel_test::CliCall<RPCRequest>* Dump(VIDatastoreObject table) {
    return Read(VIDATASTORECONTENTS, [&](RPCRequest* r) {
      r->mutable_filter()->mutable_vi_redis_datastore_filter()->set_table(table);
    });
  }
};

// After discovery reaches the VM phase, each table's dump must hold one contents entry whose
// num_objects equals the size of that table's list.
TEST_F(DumpTest, EachTableIsDumpedWholeWithoutPasswords) {
  // The expected counts follow the discovery fixture: two hosts, three networks, and no SE VMs or
  // VMs yet.
  DiscoverToVmPhase("cloud-a");
  ASSERT_TRUE(Vcenter("cloud-a")->has_password());  // the stored record keeps it
  struct Case {
    VIDatastoreObject table;
    const char* list;
    int count;
  };
  const Case cases[] = {
      {CORVELVCENTER, "vcenter_info", 1}, {CORVELDC, "dc_info", 1},
      {CORVELHOST, "host_info", 2},       {CORVELCLUSTER, "cluster_info", 1},
      {CORVELNW, "nw_info", 3},           {CORVELSEVM, "sevm_info", 0},
      {CORVELVM, "vm_info", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VIDatastoreObject_Name(c.table));
    auto* call = Dump(c.table);
    ASSERT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    ASSERT_EQ(call->response.resource().datastore_contents_size(), 1);
    const VIDatastoreContents& contents = call->response.resource().datastore_contents(0);
    EXPECT_EQ(contents.num_objects(), c.count);
    // Looking the list up by name lets one loop check each table's differently named list.
    const auto* field = contents.GetDescriptor()->FindFieldByName(c.list);
    EXPECT_EQ(contents.GetReflection()->FieldSize(contents, field), c.count);
  }
  // Checking the stored record both before and after this dump shows that the dump cleared the
  // password only on the copy it answered with.
  const auto& vc = Dump(CORVELVCENTER)->response.resource().datastore_contents(0).vcenter_info(0);
  EXPECT_EQ(vc.uuid(), "cloud-a");
  EXPECT_FALSE(vc.has_password());
  EXPECT_EQ(vc.username(), corvel_test::kUser);
  EXPECT_TRUE(Vcenter("cloud-a")->has_password());  // the copy was cleared, not the record
}

TEST_F(DumpTest, UnreadableRecordsAreSkippedAndUnknownTablesAnswerNothing) {
  CorvelVMRuntime vm;
  vm.set_uuid("vm-1-c");
  vm.set_name("web");
  Put(vm);
  // A record of another type under the VM table's key space.
  CorvelHostRuntime stray;
  stray.set_uuid("vm-2-c");
  auto* txn = new Transaction();
  // Writes a CorvelHostRuntime under a CorvelVMRuntime key directly through a transaction, not
  // through Put, so the VM dump meets a record of the wrong type and must leave it out.
  txn->db_view()->DbUpdate(DbIndex(CorvelTable<CorvelVMRuntime>(), "vm-2-c"), nullptr, &stray);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);

  const VIDatastoreContents& vms = Dump(CORVELVM)->response.resource().datastore_contents(0);
  ASSERT_EQ(vms.vm_info_size(), 1);
  EXPECT_EQ(vms.vm_info(0).name(), "web");
  // num_objects counts only the records returned, so the stray record is counted nowhere.
  EXPECT_EQ(vms.num_objects(), 1);

  // With no table in the filter, the dump answers success with no contents entry rather than an
  // error.
  auto* none = Read(VIDATASTORECONTENTS);  // no table
  EXPECT_EQ(none->completed, 1);
  EXPECT_EQ(none->response.rpc_status(), 0u);
  EXPECT_EQ(none->response.resource().datastore_contents_size(), 0);
}

// Walks CORVELVM two records at a time, feeding each answer's next_page_token back until it comes
// back empty.
TEST_F(DumpTest, PagedDumpsWalkTheTableByCursorAndSkipWhatNoAnswerCarries) {
  for (const char* uuid : {"vm-1-c", "vm-2-c", "vm-3-c", "vm-4-c", "vm-5-c"}) {
    CorvelVMRuntime vm;
    vm.set_uuid(uuid);
    // vm-4-c's name is one byte over kyv::kMaxRecordBytes, so the record cannot travel in an
    // answer; its key is expected in skipped_keys instead of vm_info.
    vm.set_name(uuid == std::string("vm-4-c") ? std::string(kyv::kMaxRecordBytes + 1, 'n') : "web");
    Put(vm);
  }
  auto page = [&](const std::string& token) {
    return Read(VIDATASTORECONTENTS, [&](RPCRequest* r) {
      auto* f = r->mutable_filter()->mutable_vi_redis_datastore_filter();
      f->set_table(CORVELVM);
      f->set_page_size(2);
      // An empty token means the first page, so page_token is left unset rather than set to an
      // empty string.
      if (!token.empty()) f->set_page_token(token);
    });
  };
  std::vector<std::string> got, skipped;
  std::string token;
  int pages = 0;
  do {
    auto* call = page(token);
    ASSERT_EQ(call->response.rpc_status(), 0u);
    const VIDatastoreContents& c = call->response.resource().datastore_contents(0);
    EXPECT_LE(c.vm_info_size(), 2);
    // A skipped record is not counted, so num_objects must equal the records actually carried.
    EXPECT_EQ(c.num_objects(), c.vm_info_size());
    for (const auto& vm : c.vm_info()) got.push_back(vm.uuid());
    skipped.insert(skipped.end(), c.skipped_keys().begin(), c.skipped_keys().end());
    token = c.next_page_token();
    // A record added behind the cursor is not returned; one ahead of it is.
    if (++pages == 1) {
      CorvelVMRuntime late;
      late.set_uuid("vm-0-c");
      Put(late);
      late.set_uuid("vm-6-c");
      Put(late);
    }
  } while (!token.empty() && pages < 10);
  // Over all pages: vm-0-c is absent because it was added behind the cursor, and vm-4-c shows up
  // only among the skipped keys.
  EXPECT_EQ(got, (std::vector<std::string>{"vm-1-c", "vm-2-c", "vm-3-c", "vm-5-c", "vm-6-c"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"vm-4-c"});

  // A token of another table's dump, or none at all, is refused with a reason.
  for (const std::string& bad : {kyv::EncodePageToken("CorvelHostRuntime", "vm-1-c"),
                                 std::string("not a token")}) {
    // Both tokens must be refused with status 1 and a message that mentions "page token". One was
    // encoded for CorvelHostRuntime rather than the VM table, and the other is not a token at all.
    auto* call = page(bad);
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 1u);
    EXPECT_NE(call->response.error_message().find("page token"), std::string::npos);
  }
  // A caller that sends no page size still gets the whole table in one answer.
  const VIDatastoreContents& all = Dump(CORVELVM)->response.resource().datastore_contents(0);
  // The unpaged dump sees vm-0, 1, 2, 3, 5 and 6, which is six records. vm-4-c is still reported
  // as skipped, and no next token is set.
  EXPECT_EQ(all.vm_info_size(), 6);
  EXPECT_FALSE(all.has_next_page_token());
  EXPECT_EQ(all.skipped_keys_size(), 1);
}

// ---------------------------------------------------------------------------------------------
// Host resources

class HostResourcesTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    corvel_test::PutConfig(
        corvel_test::MakeCluster("cluster-1", "10.0.0.1", {{"10.0.0.2", "vm-1"}}), "cluster-1");
    service_->RetrieveControllerUUID();
  }

  static CorvelHostRuntime Host(const std::string& uuid, int threads, int64_t mem,
                                const std::vector<std::string>& vms) {
    CorvelHostRuntime h;
    h.set_uuid(uuid);
    h.set_name("esx-" + uuid);
    // Cuts the uuid at the first '-' at or after index 5. For "host-1-cloud-cli" that '-' is at
    // index 6, giving "host-1".
    h.set_managed_object_id(uuid.substr(0, uuid.find('-', 5)));
    h.set_cloud_uuid(kCliCloud);
    h.set_num_cpu_threads(threads);
    h.set_mem(mem);
    for (const auto& vm : vms) h.add_vm_uuids(vm);
    return h;
  }
  static CorvelVMRuntime Vm(const std::string& uuid, const std::string& power, int cpus,
                            int64_t mem, VM_Type type = VMTYPE_POOL_SRVR) {
    CorvelVMRuntime vm;
    vm.set_uuid(uuid);
    vm.set_name(uuid);
    vm.set_powerstate(power);
    vm.set_num_cpu(cpus);
    vm.set_memory(mem);
    vm.set_vcenter_vm_type(type);
    return vm;
  }
  // Keys the hosts of the first vi_hostresources entry by name, so the checks do not depend on the
  // order of the answer.
  std::map<std::string, HostResourceInfo> Resources(const std::string& vc_uuid = kCliCloud) {
    auto* call = Read(VIHOSTRESOURCES, [&](RPCRequest* r) { r->set_uuid(vc_uuid); });
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    std::map<std::string, HostResourceInfo> out;
    for (const auto& h : call->response.resource().vi_hostresources(0).hosts()) out[h.name()] = h;
    return out;
  }
};

TEST_F(HostResourcesTest, ScalesAndSeCountsOfACloudWithAQuarantinedHost) {
  AddCloud();
  constexpr int64_t kGiB = int64_t{1} << 30;
  Put(Vm("vm-1", "poweredOn", 2, 2048));
  Put(Vm("vm-2", "poweredOn", 2, 2048));
  // A powered-off SE VM counts, a powered-off ordinary VM does not; only the SE VM whose
  // controller address is one of ours counts as an SE.
  CorvelVMRuntime se_ours = Vm("vm-3", "poweredOff", 2, 4096, VMTYPE_SE_VM);
  se_ours.set_controller_ip_addr("10.0.0.2");
  CorvelVMRuntime se_other = Vm("vm-4", "poweredOn", 1, 1024, VMTYPE_SE_VM);
  se_other.set_controller_ip_addr("192.0.2.9");
  Put(se_ours);
  Put(se_other);
  Put(Vm("vm-5", "poweredOff", 8, 8192));
  // host-1 holds vm-1 and vm-2, both on, 2 CPUs and 2048 MiB each; vm-missing has no record and
  // adds nothing. CPU is 4/8×100 = 50, weighted ×3, and memory is 4096/16384×100 = 25, giving 175.
  Put(Host("host-1-cloud-cli", 8, 16 * kGiB, {"vm-1", "vm-2", "vm-missing"}));
  CorvelHostRuntime quarantined =
      Host("host-2-cloud-cli", 8, 16 * kGiB, {"vm-3", "vm-4", "vm-5"});
  quarantined.set_quarantined(true);
  quarantined.set_cntlr_accessible(false);
  quarantined.set_se_fail_cnt(3);
  quarantined.set_se_success_cnt(5);
  Put(quarantined);
  // A host with zero CPU threads and a host with under a MiB of memory are both expected to get
  // scale 0.
  Put(Host("host-3-cloud-cli", 0, 16 * kGiB, {"vm-1"}));
  Put(Host("host-4-cloud-cli", 8, 1000, {"vm-1"}));  // less than a MiB of memory

  auto res = Resources();
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res["esx-host-1-cloud-cli"].host_scale(), 175);  // 50 * 3 + 25
  EXPECT_EQ(res["esx-host-1-cloud-cli"].num_ses(), 0);
  EXPECT_EQ(res["esx-host-1-cloud-cli"].managed_object_id(), "host-1");
  const HostResourceInfo& q = res["esx-host-2-cloud-cli"];
  EXPECT_EQ(q.host_scale(), static_cast<int>(3.0f / 8 * 100 * 3 + 5120.0f / 16384 * 100));
  EXPECT_EQ(q.num_ses(), 1);
  EXPECT_EQ(q.se_fail_cnt(), 3);
  EXPECT_EQ(q.se_success_cnt(), 5);
  EXPECT_EQ(res["esx-host-3-cloud-cli"].host_scale(), 0);
  EXPECT_EQ(res["esx-host-4-cloud-cli"].host_scale(), 0);
}

TEST_F(HostResourcesTest, AnUnknownVcenterIsRefused) {
  // No inventory for the uuid: status 1 and no vi_hostresources entry.
  auto* call = Read(VIHOSTRESOURCES, [](RPCRequest* r) { r->set_uuid("cloud-nope"); });
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 1u);
  EXPECT_EQ(call->response.resource().vi_hostresources_size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Host access

TEST_F(CliTest, MakeaccessibleReleasesAHostAndRefusesAnUnknownOne) {
  CorvelHostRuntime host;
  host.set_uuid("host-9-c");
  host.set_quarantined(true);
  host.set_cntlr_accessible(false);
  host.set_quarantined_periods(2);
  Put(host);
  RPCRequest req;
  req.set_uuid("host-9-c");
  // Makeaccessible is expected to clear quarantine and restore controller access while leaving
  // quarantined_periods as it was.
  auto* call = Serve(&CorvelCliServiceImpl::Makeaccessible, req);
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  auto stored = Get<CorvelHostRuntime>("host-9-c");
  EXPECT_TRUE(stored->cntlr_accessible());
  EXPECT_FALSE(stored->quarantined());
  EXPECT_EQ(stored->quarantined_periods(), 2);

  req.set_uuid("host-404-c");
  auto* unknown = Serve(&CorvelCliServiceImpl::Makeaccessible, req);
  EXPECT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.rpc_status(), 1u);
  // An unknown uuid is refused with status 1, and no host record is created for it.
  EXPECT_EQ(Get<CorvelHostRuntime>("host-404-c"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Cloud status

// The network manager of the tests: answers its diagnostics as told, or never.
class NetworkManagerStandIn : public NetworkMgrService {
 public:
  NetworkManagerStandIn() : processor_(this) {
    // Subscribes the processor to the queue named by the service's service_q_name option, so the
    // service's calls to the network manager reach this object.
    const std::string q = NetworkMgrService::descriptor()->options().GetExtension(service_q_name);
    TaskQueue::CreateTaskQueue(q, "NetworkMgrService", false);
    TaskQueue::SubscribeToTaskQueuePattern(q, &processor_, nullptr, nullptr);
  }
  ~NetworkManagerStandIn() override {
    TaskQueue::UnsubscribeFromTaskQueuePattern(
        NetworkMgrService::descriptor()->options().GetExtension(service_q_name));
    for (auto* done : held_) done->Run();  // late: the caller has given up
  }
  void QueryNetworkDiag(google::protobuf::RpcController*, const NetworkManagerDiagReq* request,
                        NetworkManagerDiagRsp* response, google::protobuf::Closure* done) override {
    requests.push_back(*request);
    // When silent, the closure is held and the response left unfilled, so the caller can only end
    // by its own timeout.
    if (silent) {
      held_.push_back(done);
      return;
    }
    response->set_success(success);
    response->set_summary(summary);
    done->Run();
  }

  bool silent = false;
  bool success = true;
  std::string summary;
  // Every request received, kept for the tests to check.
  std::vector<NetworkManagerDiagReq> requests;

 private:
  SvcRequestProcessor processor_;
  std::vector<google::protobuf::Closure*> held_;
};

class StatusTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    network_ = std::make_unique<NetworkManagerStandIn>();
  }
  void TearDown() override {
    // Destroyed before the base teardown, which also runs any closures still held.
    network_.reset();
    CliTest::TearDown();
  }

  void PutVcenter(VCENTER_DISCOVERY_STATE state, bool connected = true) {
    CorvelVcenterRuntime vc;
    vc.set_uuid(kCliCloud);
    vc.set_cloud_uuid(kCliCloud);
    vc.set_inventory_state(state);
    vc.set_vcenter_connected(connected);
    // The uuid is always kCliCloud, so each call overwrites the single vCenter record.
    Put(vc);
  }
  // Hosts of the cloud (the first `inaccessible` not accessible) and one inaccessible host of
  // another cloud.
  void PutHosts(int n, int inaccessible) {
    for (int i = 0; i < n; ++i) {
      CorvelHostRuntime h;
      h.set_uuid("host-" + std::to_string(i) + "-cloud-cli");
      h.set_cloud_uuid(kCliCloud);
      // Hosts 0 up to `inaccessible` - 1 are inaccessible; PutHosts(9, 2) makes host-0 and host-1
      // inaccessible.
      h.set_cntlr_accessible(i >= inaccessible);
      Put(h);
    }
    // The expected "2 out of 10" shows that this host adds to the total but not to the
    // inaccessible count.
    CorvelHostRuntime other;
    other.set_uuid("host-1-cloud-other");
    other.set_cloud_uuid("cloud-other");
    other.set_cntlr_accessible(false);
    Put(other);
  }
  const VcenterCloudStatusRsp& Status(uint64_t expect_rpc_status = 0) {
    VcenterCloudStatusReq req;
    req.set_cloud_uuid(kCliCloud);
    auto* call = Serve(&CorvelCliServiceImpl::Vcenterstatus, req);
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), expect_rpc_status);
    // The returned reference points into the served call's response.
    return call->response.resource().vcenter_cloud_status_rsp();
  }

  std::unique_ptr<NetworkManagerStandIn> network_;
};

// Each inventory state maps to its cloud state and reason. Only VCENTER_DISCOVERY_COMPLETE asks
// the network manager, once, with summary set.
TEST_F(StatusTest, EachInventoryStateHasItsCloudState) {
  struct Case {
    VCENTER_DISCOVERY_STATE state;
    CloudState cloud;
    const char* reason;
  };
  const Case cases[] = {
      {VCENTER_DISCOVERY_BAD_CREDENTIALS, CLOUD_STATE_FAILED, "Incorrect Username or Password"},
      {VCENTER_DISCOVERY_WAITING_DC, CLOUD_STATE_IN_PROGRESS, "In progress"},
      {VCENTER_DISCOVERY_RETRIEVING_NW, CLOUD_STATE_IN_PROGRESS, "Discovering Networks"},
      {VCENTER_DISCOVERY_RESYNCING, CLOUD_STATE_IN_PROGRESS, "Resyncing with vCenter"},
      {VCENTER_DISCOVERY_DELETING_VCENTER, CLOUD_STATE_DELETING, "In progress"},
      {VCENTER_DISCOVERY_MAKING_SE_OVA, CLOUD_STATE_FAILED, "vCenter Discovery Failed"},
      {VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW, CLOUD_STATE_IN_PROGRESS,
       "Management Network not configured"},
      {VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE, CLOUD_STATE_FAILED,
       "IP Route Domain per Tenant not supported for vCenter Cloud"},
      {VCENTER_DISCOVERY_RESYNC_FAILED, CLOUD_STATE_FAILED,
       "Resync failed with the vCenter. Please check vCenter credentials or connectivity"},
      {VCENTER_DISCOVERY_COMPLETE, CLOUD_STATE_PLACEMENT_READY, "Cloud Placement Ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VCENTER_DISCOVERY_STATE_Name(c.state));
    PutVcenter(c.state);
    const auto& st = Status();
    EXPECT_EQ(st.state(), c.cloud);
    EXPECT_EQ(st.reason(), c.reason);
  }
  // Only a completed cloud asks the network manager.
  ASSERT_EQ(network_->requests.size(), 1u);
  EXPECT_EQ(network_->requests[0].cloud_uuid(), kCliCloud);
  EXPECT_TRUE(network_->requests[0].summary());
}

TEST_F(StatusTest, AnUnconfiguredCloudIsNotValid) {
  // With no vCenter record stored, the status is refused with 1 and CLOUD_STATE_UNKNOWN.
  const auto& st = Status(1);
  EXPECT_EQ(st.state(), CLOUD_STATE_UNKNOWN);
  EXPECT_EQ(st.reason(), "vCenter configuration not valid");
}

TEST_F(StatusTest, InaccessibleHostsAndALostVcenterOverrideReadiness) {
  // The inaccessible-host note replaces the ready reason but keeps the ready state; the note ends
  // in a space.
  PutVcenter(VCENTER_DISCOVERY_COMPLETE);
  PutHosts(9, 2);  // and one of another cloud: 10 host records
  const auto& st = Status();
  EXPECT_EQ(st.state(), CLOUD_STATE_PLACEMENT_READY);
  EXPECT_EQ(st.reason(),
            "ESX Hosts : 2 out of 10 Hosts are not accessible by Kyv Controller. ");

  // A disconnected vCenter overrides readiness with CLOUD_STATE_NOT_CONNECTED and its own reason.
  PutVcenter(VCENTER_DISCOVERY_COMPLETE, false);
  const auto& lost = Status();
  EXPECT_EQ(lost.state(), CLOUD_STATE_NOT_CONNECTED);
  EXPECT_EQ(lost.reason(), "Kyv Controller lost connectivity to vCenter");
}

TEST_F(StatusTest, TheNetworkManagersProblemsJoinTheReasonAndItsSilenceIsWaitedOut) {
  PutVcenter(VCENTER_DISCOVERY_COMPLETE);
  network_->success = false;
  network_->summary = "2 networks without a route";
  // A failed diagnosis appends the manager's summary after a single space.
  EXPECT_EQ(Status().reason(), "Cloud Placement Ready 2 networks without a route");

  network_->silent = true;
  const int64_t before = kyv::GetClock().NowNanos();
  const auto& st = Status();
  EXPECT_EQ(st.state(), CLOUD_STATE_PLACEMENT_READY);
  EXPECT_EQ(st.reason(), "Cloud Placement Ready");
  // The wait ended at its deadline, on the fake clock.
  EXPECT_GE(kyv::GetClock().NowNanos() - before,
            int64_t{CorvelCliServiceImpl::kNetworkDiagTimeoutSec} * 1000000000);

  network_.reset();  // no network manager at all: the status still answers
  EXPECT_EQ(Status().reason(), "Cloud Placement Ready");
}

}  // namespace
