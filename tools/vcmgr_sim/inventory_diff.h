// Differences between two inventories, for the notifications of a reload.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/vcmgr_sim/monitor_feed.h"
#include "tools/vcmgr_sim/sim_inventory.pb.h"

namespace vcmgr_sim {

// What changed, object by object (matched by MOR). Entered and modified objects are taken from
// the new inventory, left ones from the old. Lists keep inventory order.
struct InventoryDiff {
  std::vector<std::pair<Change, CorvelClusterRuntime>> clusters;
  std::vector<std::pair<Change, CorvelHostRuntime>> hosts;
  std::vector<std::pair<Change, CorvelNWRuntime>> port_groups;
  std::vector<std::pair<Change, CorvelVMRuntime>> vms;
  // MORs of the hosts a VM moved from or to whose own record did not change: their VM lists
  // did. Hosts that are new, changed or gone are not repeated here.
  std::vector<std::string> moved_vm_hosts;
  // MORs of the clusters and port groups, present before and after and otherwise unchanged,
  // whose hosts changed (a host came, went or moved): their host lists did.
  std::vector<std::string> regrouped_clusters;
  std::vector<std::string> regrouped_port_groups;
  bool datacenter_changed = false;
  bool connection_changed = false;

  bool empty() const {
    return clusters.empty() && hosts.empty() && port_groups.empty() && vms.empty() && moved_vm_hosts.empty() &&
           regrouped_clusters.empty() && regrouped_port_groups.empty() && !datacenter_changed &&
           !connection_changed;
  }
};

// Compares two checked inventories.
InventoryDiff DiffInventories(const SimInventory& before, const SimInventory& after);

// Sends the differences of `inv` (the new inventory) to its monitors: new and changed objects
// parents first (clusters, hosts, port groups, VMs), then the hosts that VMs moved between
// (rendered from `inv`, so with their VM lists as they now are) and the clusters and port groups
// whose hosts changed (with their host lists as they now are), then removals children
// first, then the datacenter and the connection state.
void ReportDiff(const InventoryDiff& diff, const Inventory& inv, MonitorFeed* feed);

}  // namespace vcmgr_sim
