// The datacenters the simulator serves, one inventory each, and how a request finds its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/vcmgr_sim/inventory.h"

namespace vcmgr_sim {

// A vCenter address as compared: lower case, without "https://", "http://", "/sdk" or
// trailing slashes.
std::string NormalizeUrl(std::string url);

// What a request says, beyond its address, about the datacenter it concerns. Used to choose
// among the datacenters of one vCenter; every field may be empty.
struct RouteHints {
  std::string datacenter;  // a datacenter name, MOR or uuid to prefer (not checked)
  std::string cloud_uuid;  // the request's cloud
  std::string object;      // MOR or uuid of a VM, host or port group the request concerns
};

// Every inventory the simulator serves. Each is one datacenter of the vCenter named by its
// vcenter.url; inventories with the same address are datacenters of one vCenter, so their
// datacenter names and MORs differ and their accounts (user name and password) agree. An
// inventory with an empty address serves the addresses that no other inventory has.
// Inventories are never removed: references and indexes stay valid for the life of the set.
// Remembers, per cloud, the inventory that last served a request naming the cloud's
// datacenter, for the requests that name none. Single-threaded.
class InventorySet {
 public:
  InventorySet() = default;
  InventorySet(const InventorySet&) = delete;
  InventorySet& operator=(const InventorySet&) = delete;

  // Checks `data` (ValidateInventory, then FitsBeside) and adds it as inventory number
  // size(), known as `label` (its file) in messages. On failure `*error` names the field and
  // nothing changes.
  bool Add(SimInventory data, const std::string& label, std::string* error);
  // Whether `data` may be inventory `index` (an existing one, or size() for a new one) beside
  // the others: a datacenter name and MOR of its own, and the account of the other
  // datacenters of its vCenter. False with `*error` naming the field.
  bool FitsBeside(size_t index, const SimInventory& data, std::string* error) const;

  size_t size() const { return entries_.size(); }
  Inventory& at(size_t index) { return *entries_.at(index).inventory; }
  const Inventory& at(size_t index) const { return *entries_.at(index).inventory; }
  const std::string& label(size_t index) const { return entries_.at(index).label; }

  // Every inventory, in the order added.
  std::vector<Inventory*> All() const;
  // The inventories that serve `url`: the datacenters of that vCenter in the order added, or
  // when no inventory has that address, those with an empty one. Empty when none serves it.
  std::vector<Inventory*> Serving(const std::string& url) const;
  // The first of `candidates` whose datacenter is `datacenter`: its name or, unless
  // `name_only`, its MOR or a uuid made from its MOR. nullptr when none is.
  static Inventory* WithDatacenter(const std::vector<Inventory*>& candidates, const std::string& datacenter,
                                   bool name_only);
  // The one of `candidates` (not empty) that a request most likely means: among those whose
  // datacenter the hints name (all when none matches), the one the cloud was last served
  // from, else the first holding the object, else the first.
  Inventory* Choose(const std::vector<Inventory*>& candidates, const RouteHints& hints) const;
  // Remembers that `cloud_uuid` is served from `inv`.
  void Bind(const std::string& cloud_uuid, const Inventory* inv);

 private:
  struct Entry {
    std::unique_ptr<Inventory> inventory;
    std::string label;
  };

  std::vector<Entry> entries_;
  std::map<std::string, const Inventory*> clouds_;  // cloud uuid -> inventory last serving it
};

}  // namespace vcmgr_sim
