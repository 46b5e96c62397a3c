// Resource notifications applied to a discovered cloud: hosts, clusters and port groups created
// and removed with their references and SE-group checks, the resource resynchronisation and its
// stale pass, and the removal of datacenters.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"

namespace {

using corvel_test::Contains;
using corvel_test::DcUuid;
using corvel_test::Drain;

// Each test starts with cloud-a already discovered by SetUp, so the hosts host-10 and host-11, the
// cluster domain-c7 and the port group pg-mgmt of cloud-a exist before the test body runs.
class ResourceNotificationTest : public corvel_test::MultiCloudFixture {
 protected:
  void SetUp() override {
    MultiCloudFixture::SetUp();
    DiscoverCloud("cloud-a");
  }

  // A message for cloud-a, delivered through the service.
  void Notify(VIGlobalResourceNotif msg, bool resync = false, bool more = false) {
    // Every message is stamped with the vCenter URL and the datacenter uuid of cloud-a, so callers
    // build only the notification lists and each message is directed at cloud-a.
    msg.set_vcenter_url(corvel_test::kUrl);
    msg.set_dc_uuid(DcUuid("cloud-a"));
    // `more` true marks a batch that is not the last of a resynchronisation; the resync test sends
    // one such batch and then a final one with both flags false.
    msg.set_resync(resync);
    msg.set_more(more);
    VoidResponse rsp;
    // The service is called directly with null controller and done, so nothing waits for the
    // VoidResponse.
    service_->VIGlobalResourceNotification(nullptr, &msg, &rsp, nullptr);
    // Drain runs on io_ after each delivery, before the caller's assertions are evaluated.
    Drain(io_);
  }
  // Wraps a single host notification in its own message for cloud-a.
  void Notify(const VIHostNotif& n) {
    VIGlobalResourceNotif msg;
    *msg.add_host_notify_list() = n;
    Notify(msg);
  }

  // An SE group naming host-10, the cluster and the management network of cloud-a.
  static void StoreSeGroup(const std::string& uuid) {
    // The group names host-10, domain-c7 and pg-mgmt of cloud-a, so each stored group is expected
    // to raise one SE-group event when any of those three leaves.
    ServiceEngineGroup group;
    group.set_uuid(uuid);
    group.set_name(uuid);
    group.mutable_vcenter_hosts()->add_host_uuids("host-10-cloud-a");
    group.mutable_vcenter_clusters()->add_cluster_uuids("domain-c7-cloud-a");
    group.set_mgmt_network_uuid("pg-mgmt-cloud-a");
    corvel_test::PutConfig(group, uuid);
  }

  // Reads the datacenter record again on each call, so a check made after a Notify sees the record
  // as the notification left it.
  std::unique_ptr<CorvelDCRuntime> Dc() { return Get<CorvelDCRuntime>(DcUuid("cloud-a")); }
  // Counts the keys stored in `table`; the leave test compares counts taken before and after a
  // notification.
  size_t Count(const std::string& table) {
    std::vector<std::pair<std::string, std::string>> keys;
    db_->GetAll(table, &keys, 0);
    return keys.size();
  }
};

TEST_F(ResourceNotificationTest, AHostLeaveDetachesTheHostAndReportsTheSeGroupsNamingIt) {
  // Two groups name host-10, so the single host leave below is expected to produce two
  // SE_GROUP_HOST_DEL events, one per group.
  StoreSeGroup("seg-1");
  StoreSeGroup("seg-2");
  Notify(HostNotif(Host("cloud-a", "host-10"), "leave", "DELETE"));
  // The leave removes the host record and its uuid from the cluster, the datacenter and every port
  // group of the cloud.
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  EXPECT_FALSE(Contains(Get<CorvelClusterRuntime>("domain-c7-cloud-a")->host_uuids(),
                        "host-10-cloud-a"));
  EXPECT_FALSE(Contains(Dc()->host_uuids(), "host-10-cloud-a"));
  for (const auto& pg : PGs("cloud-a")) {
    EXPECT_FALSE(Contains(Get<CorvelNWRuntime>(pg.uuid())->host_uuids(), "host-10-cloud-a"));
  }
  EXPECT_EQ(Events(SE_GROUP_HOST_DEL).size(), 2u);
  // host-11 shares the cluster and datacenter but is untouched by host-10 leaving.
  EXPECT_NE(Get<CorvelHostRuntime>("host-11-cloud-a"), nullptr);
  EXPECT_TRUE(Contains(Dc()->host_uuids(), "host-11-cloud-a"));
  // Handling the leave leaves no transaction attached to the datacenter inventory.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->txn, nullptr);

  // A host outside any cluster leaves as well.
  Notify(HostNotif(Host("cloud-a", "host-13", ""), "enter"));
  ASSERT_TRUE(Contains(Dc()->host_uuids(), "host-13-cloud-a"));
  Notify(HostNotif(Host("cloud-a", "host-13", ""), "leave", "DELETE"));
  EXPECT_EQ(Get<CorvelHostRuntime>("host-13-cloud-a"), nullptr);
  EXPECT_FALSE(Contains(Dc()->host_uuids(), "host-13-cloud-a"));
}

TEST_F(ResourceNotificationTest, ClusterAndPortGroupLeavesDetachThemAndRaiseTheirEvents) {
  StoreSeGroup("seg-1");
  struct Case {
    const char* name;
    VIGlobalResourceNotif msg;
    std::string table;
    std::string uuid;
    // Pointer to the datacenter accessor whose list holds the case's uuid, so one loop checks
    // cluster_uuids for the cluster and nw_uuids for the port group.
    const google::protobuf::RepeatedPtrField<std::string>& (CorvelDCRuntime::*listed)() const;
    std::vector<EventId> events;
  };
  VIGlobalResourceNotif cluster_leave;
  *cluster_leave.add_cluster_notify_list() = ClusterNotif(Cluster("cloud-a"), "leave", "DELETE");
  VIGlobalResourceNotif pg_leave;
  *pg_leave.add_pg_notify_list() = PGNotif(PG("cloud-a", kMgmtMor, "Mgmt"), "leave", "DELETE");
  // seg-1 names both the cluster and the management network, so each leave raises one SE-group
  // event; the management network also raises MGMT_NW_DEL.
  const Case cases[] = {
      {"cluster", cluster_leave, CorvelTable<CorvelClusterRuntime>(), "domain-c7-cloud-a",
       &CorvelDCRuntime::cluster_uuids, {SE_GROUP_CLUSTER_DEL}},
      {"management network", pg_leave, CorvelTable<CorvelNWRuntime>(), "pg-mgmt-cloud-a",
       &CorvelDCRuntime::nw_uuids, {MGMT_NW_DEL, SE_GROUP_MGMT_NW_DEL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Precondition: the datacenter lists the uuid before the leave, so the later absence is caused
    // by the leave.
    ASSERT_TRUE(Contains((*Dc().*c.listed)(), c.uuid));
    Notify(c.msg);
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    // The record itself is deleted from the store, not only unlinked.
    EXPECT_EQ(db_->Read(DbIndex(c.table, c.uuid), &cfg, &rt), SYSERR_DB_OBJ_NOT_FOUND);
    EXPECT_FALSE(Contains((*Dc().*c.listed)(), c.uuid));
    // Events accumulate across cases, but the two cases expect disjoint event ids, so a count of
    // exactly one holds for each.
    for (EventId id : c.events) EXPECT_EQ(Events(id).size(), 1u) << id;
  }
  // After the management network leaves, the name-keyed map of the inventory either has no "Mgmt"
  // entry or an empty one.
  EXPECT_TRUE(Inventory("cloud-a")->nw_map.count("Mgmt") == 0 ||
              Inventory("cloud-a")->nw_map["Mgmt"]->empty());
}

TEST_F(ResourceNotificationTest, LeavesThatNameNothingStoredChangeNothing) {
  // Another cloud on the same vCenter holds a host with the same reference.
  CorvelHostRuntime twin = Host("cloud-b", "host-12");
  // The twin carries cloud-b, so its uuid is host-12-cloud-b while the leave below names host-12
  // of cloud-a.
  twin.set_cloud_uuid("cloud-b");
  Put(twin);
  // A port group that an SE still uses is kept.
  ServiceEngine se;
  se.set_uuid("se-1");
  se.mutable_mgmt_vnic()->set_network_uuid("dvportgroup-20-cloud-a");
  corvel_test::PutConfig(se, "se-1");
  // Counts taken before the message show that none of its five leaves removes a record.
  const size_t hosts = Count(CorvelTable<CorvelHostRuntime>());
  const size_t dcs = Count(CorvelTable<CorvelDCRuntime>());
  VIGlobalResourceNotif msg;
  *msg.add_host_notify_list() = HostNotif(Host("cloud-a", "host-12"), "leave", "DELETE");
  *msg.add_host_notify_list() = HostNotif(Host("cloud-a", "host-10"), "leave");  // not "DELETE"
  *msg.add_cluster_notify_list() = ClusterNotif(Cluster("cloud-a", "domain-c99"), "leave", "DELETE");
  *msg.add_pg_notify_list() = PGNotif(PG("cloud-a", "dvportgroup-20", "VM Network"), "leave", "DELETE");
  *msg.add_dc_notify_list() = DcNotif("datacenter-5", "DC5", "leave");  // another datacenter
  Notify(msg);
  EXPECT_EQ(Count(CorvelTable<CorvelHostRuntime>()), hosts);
  EXPECT_NE(Get<CorvelHostRuntime>("host-12-cloud-b"), nullptr);
  EXPECT_NE(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a"), nullptr);
  EXPECT_EQ(Count(CorvelTable<CorvelDCRuntime>()), dcs);
  // datacenter-5 is not the cloud's datacenter, so the vCenter keeps its single datacenter and no
  // DISCOVERY_DATACENTER_DEL is raised.
  EXPECT_EQ(Vcenter("cloud-a")->datacenter_uuids_size(), 1);
  EXPECT_TRUE(Events(DISCOVERY_DATACENTER_DEL).empty());
  // Even when nothing changes, no transaction is left on the datacenter inventory.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_->txn, nullptr);
}

TEST_F(ResourceNotificationTest, CreatesAndUpdatesStoreTheObjectsOfTheCloud) {
  VIGlobalResourceNotif msg;
  *msg.add_host_notify_list() = HostNotif(Host("cloud-a", "host-12"), "enter");
  CorvelClusterRuntime renamed = Cluster("cloud-a", "domain-c9");
  *msg.add_cluster_notify_list() = ClusterNotif(renamed, "enter");
  *msg.add_pg_notify_list() = PGNotif(PG("cloud-a", "dvportgroup-30", "Web"), "enter");
  *msg.add_pg_notify_list() = PGNotif(PG("cloud-a", "network-31", "none"), "enter");
  Notify(msg);
  auto host = Get<CorvelHostRuntime>("host-12-cloud-a");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->cloud_uuid(), "cloud-a");
  EXPECT_TRUE(Contains(Dc()->host_uuids(), "host-12-cloud-a"));
  ASSERT_NE(Get<CorvelClusterRuntime>("domain-c9-cloud-a"), nullptr);
  EXPECT_FALSE(Contains(Dc()->cluster_uuids(), "domain-c9-cloud-a"));  // clusters add no reference
  EXPECT_TRUE(Contains(Dc()->nw_uuids(), "dvportgroup-30-cloud-a"));
  // nw_map is keyed by port group name, here "Web".
  EXPECT_EQ(Inventory("cloud-a")->nw_map.count("Web"), 1u);
  EXPECT_EQ(Get<CorvelNWRuntime>("network-31-cloud-a"), nullptr);  // "none" is never stored

  // In APIC mode port groups are left alone.
  Inventory("cloud-a")->apic_mode = true;
  VIGlobalResourceNotif apic;
  *apic.add_pg_notify_list() = PGNotif(PG("cloud-a", "dvportgroup-32", "Db"), "enter");
  Notify(apic);
  EXPECT_EQ(Get<CorvelNWRuntime>("dvportgroup-32-cloud-a"), nullptr);
}

// A resynchronisation runs over two batches; at its end, records of the cloud that no batch
// reported are removed.
TEST_F(ResourceNotificationTest, AResynchronisationRemovesWhatItDidNotRefresh) {
  // A port group reported during the resync but never rewritten ("none") is kept.
  CorvelNWRuntime unnamed = PG("cloud-a", "network-22", "old-name");
  // network-22 is stored with a name before the resync; the batch below reports it as "none",
  // which is not rewritten, and it must still survive the stale pass.
  unnamed.set_cloud_uuid("cloud-a");
  Put(unnamed);
  Tick(5);
  VIGlobalResourceNotif first;
  *first.add_host_notify_list() = HostNotif(Host("cloud-a", "host-10"), "enter");
  *first.add_pg_notify_list() = PGNotif(PG("cloud-a", "dvportgroup-20", "VM Network"), "enter");
  *first.add_pg_notify_list() = PGNotif(PG("cloud-a", "network-22", "none"), "enter");
  *first.add_dc_notify_list() = DcNotif(kDcMor, corvel_test::kDc, "enter");
  // First batch: resync set and more set, so the inventory collects state in resync_resource_list
  // and does not yet run the stale pass.
  Notify(first, true, true);
  EXPECT_EQ(Inventory("cloud-a")->resync_resource_list.size(), 2u);
  VIGlobalResourceNotif last;
  *last.add_cluster_notify_list() = ClusterNotif(Cluster("cloud-a"), "enter");
  // The final batch, with more false, triggers the stale pass and clears the resync state.
  Notify(last, false, false);

  // host-11 was reported in neither batch, so the stale pass deletes it and drops its datacenter
  // reference; host-10 and domain-c7 were reported and stay.
  EXPECT_EQ(Get<CorvelHostRuntime>("host-11-cloud-a"), nullptr);
  EXPECT_FALSE(Contains(Dc()->host_uuids(), "host-11-cloud-a"));
  EXPECT_NE(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelClusterRuntime>("domain-c7-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelNWRuntime>("dvportgroup-20-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelNWRuntime>("network-22-cloud-a"), nullptr);
  // pg-mgmt was not reported in either batch and is removed with its reference.
  EXPECT_EQ(Get<CorvelNWRuntime>("pg-mgmt-cloud-a"), nullptr);
  EXPECT_FALSE(Contains(Dc()->nw_uuids(), "pg-mgmt-cloud-a"));
  EXPECT_EQ(Dc()->inventory_state(), DC_DISC_VM);  // the datacenter's phase is discovery's
  EXPECT_TRUE(Inventory("cloud-a")->resync_resource_list.empty());
  EXPECT_FALSE(Inventory("cloud-a")->resource_resync);
}

TEST_F(ResourceNotificationTest, TheCloudsOwnDatacenterLeavingFlushesTheCloud) {
  // Precondition: the cloud holds a datacenter inventory before its own datacenter leaves.
  ASSERT_TRUE(Inventory("cloud-a")->_p_inventory_dc_ != nullptr);
  VIGlobalResourceNotif msg;
  *msg.add_dc_notify_list() = DcNotif(kDcMor, corvel_test::kDc, "leave");
  Notify(msg);
  // One leave of the cloud's own datacenter raises DISCOVERY_DATACENTER_DEL once and deletes the
  // cloud's hosts, clusters and port groups.
  EXPECT_EQ(Events(DISCOVERY_DATACENTER_DEL).size(), 1u);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-10-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelClusterRuntime>("domain-c7-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelNWRuntime>("pg-mgmt-cloud-a"), nullptr);
  auto dc = Dc();
  ASSERT_NE(dc, nullptr);  // the records of the vCenter and the datacenter stay, unlinked
  EXPECT_EQ(dc->host_uuids_size(), 0);
  EXPECT_EQ(dc->nw_uuids_size(), 0);
  EXPECT_EQ(Vcenter("cloud-a")->datacenter_uuids_size(), 0);
  // The cloud drops its datacenter inventory, and no cloud request remains outstanding in the
  // service.
  EXPECT_EQ(Inventory("cloud-a")->_p_inventory_dc_, nullptr);
  EXPECT_EQ(service_->num_outstanding_cloud_req(), 0);
  // Later notifications of the cloud find no datacenter and change nothing.
  Notify(HostNotif(Host("cloud-a", "host-12"), "enter"));
  EXPECT_EQ(Get<CorvelHostRuntime>("host-12-cloud-a"), nullptr);
}

}  // namespace
