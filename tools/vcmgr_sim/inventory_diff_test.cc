// The differences of a reload: clusters and port groups whose hosts changed are reported though
// their own records did not change, since their host lists did.
#include "tools/vcmgr_sim/inventory_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vcmgr_sim {
namespace {

// Every case diffs against this: clusters domain-c1 and domain-c2, port groups network-1 and
// network-2, and one host, host-1, in domain-c1 on network-1. The edits below change which hosts
// those objects hold.
SimInventory Base() {
  SimInventory inv;
  for (const char* c : {"domain-c1", "domain-c2"}) inv.add_clusters()->set_managed_object_id(c);
  for (const char* p : {"network-1", "network-2"}) inv.add_port_groups()->set_managed_object_id(p);
  CorvelHostRuntime* h = inv.add_hosts();
  h->set_managed_object_id("host-1");
  h->set_cluster_uuid("domain-c1");
  h->add_network_uuids("network-1");
  return inv;
}

TEST(InventoryDiffTest, ClustersAndPortGroupsWhoseHostsChangedAreRegrouped) {
  struct Case {
    const char* name;
    std::function<void(SimInventory*)> edit;
    std::vector<std::string> clusters;
    std::vector<std::string> port_groups;
  };
  const Case cases[] = {
      {"a host added",
       [](SimInventory* inv) {
         CorvelHostRuntime* h = inv->add_hosts();
         h->set_managed_object_id("host-2");
         h->set_cluster_uuid("domain-c1");
         h->add_network_uuids("network-1");
       },
       {"domain-c1"}, {"network-1"}},
      {"a host moved to another cluster and port group",
       [](SimInventory* inv) {
         // Host-1 gets a new cluster and a new only network. That takes a host from domain-c1 and
         // network-1 and gives one to domain-c2 and network-2, so all four are expected.
         inv->mutable_hosts(0)->set_cluster_uuid("domain-c2");
         inv->mutable_hosts(0)->set_network_uuids(0, "network-2");
       },
       {"domain-c1", "domain-c2"}, {"network-1", "network-2"}},
      {"a host removed", [](SimInventory* inv) { inv->clear_hosts(); }, {"domain-c1"}, {"network-1"}},
      {"the cluster itself changed too: reported once, as a change",
       [](SimInventory* inv) {
         // Here domain-c1's own record differs too, so it is expected in no regrouped list.
         // Network-1, whose record is untouched, still is.
         inv->mutable_clusters(0)->set_name("renamed");
         inv->clear_hosts();
       },
       {}, {"network-1"}},
      {"nothing about hosts", [](SimInventory* inv) { inv->mutable_port_groups(1)->set_name("x"); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh Base() copies on both sides keep one case's edit out of the next.
    SimInventory after = Base();
    c.edit(&after);
    const InventoryDiff diff = DiffInventories(Base(), after);
    EXPECT_EQ(diff.regrouped_clusters, c.clusters);
    EXPECT_EQ(diff.regrouped_port_groups, c.port_groups);
  }
}

}  // namespace
}  // namespace vcmgr_sim
