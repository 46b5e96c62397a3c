// Which inventories may be served side by side, and which one a request reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vcmgr_sim/generator.h"
#include "tools/vcmgr_sim/inventory_set.h"

namespace vcmgr_sim {
namespace {

// A small generated datacenter `name` (MOR `mor`) of the vCenter at `url`.
SimInventory Datacenter(const std::string& url, const std::string& name, const std::string& mor,
                        const std::string& user = "administrator@sim.local",
                        const std::string& password = "sim-password") {
  GenerateSizes sizes;
  sizes.hosts = 2;
  sizes.vms = 3;
  SimInventory inv;
  std::string error;
  EXPECT_TRUE(GenerateInventory(sizes, &inv, &error)) << error;
  inv.mutable_vcenter()->set_url(url);
  inv.mutable_vcenter()->set_username(user);
  inv.mutable_vcenter()->set_password(password);
  inv.mutable_datacenter()->set_name(name);
  inv.mutable_datacenter()->set_managed_object_id(mor);
  for (auto& c : *inv.mutable_clusters()) c.clear_datacenter_managed_object_id();
  return inv;
}

TEST(InventorySetTest, DatacentersOfOneVcenterDifferAndShareItsAccount) {
  struct Case {
    const char* name;
    SimInventory second;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"another datacenter of the vCenter", Datacenter("vc1.lab", "dc-b", "datacenter-3"), ""},
      {"another vCenter may reuse names, MORs and accounts", Datacenter("vc2.lab", "dc-a", "datacenter-2"), ""},
      {"same datacenter name, address spelt otherwise", Datacenter("https://VC1.lab/sdk", "dc-a", "datacenter-3"),
       "datacenter.name: 'dc-a' is served already by a.json, another datacenter of vCenter 'vc1.lab'"},
      {"same datacenter MOR", Datacenter("vc1.lab", "dc-b", "datacenter-2"),
       "datacenter.managed_object_id: 'datacenter-2' is served already by a.json, another datacenter of vCenter "
       "'vc1.lab'"},
      {"another user", Datacenter("vc1.lab", "dc-b", "datacenter-3", "root"),
       "vcenter.username: differs from that of a.json, another datacenter of vCenter 'vc1.lab'"},
      {"another password", Datacenter("vc1.lab", "dc-b", "datacenter-3", "administrator@sim.local", "other"),
       "vcenter.password: differs from that of a.json, another datacenter of vCenter 'vc1.lab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InventorySet set;
    std::string error;
    ASSERT_TRUE(set.Add(Datacenter("vc1.lab", "dc-a", "datacenter-2"), "a.json", &error)) << error;
    error.clear();
    EXPECT_EQ(set.Add(c.second, "b.json", &error), c.want_error.empty());
    EXPECT_EQ(error, c.want_error);
    // A refused Add must leave the set at one inventory.
    EXPECT_EQ(set.size(), c.want_error.empty() ? 2u : 1u);
    // A file that is not checked is refused before the rules above.
    EXPECT_FALSE(set.Add(SimInventory(), "broken.json", &error));
    EXPECT_EQ(error.compare(0, 8, "vcenter:"), 0) << error;
  }
}

// c.json reuses datacenter-2 but belongs to vc2.lab, so it is accepted; a, b and c are the entries
// in the order added.
TEST(InventorySetTest, RequestsReachTheirVcenterThenTheirDatacenter) {
  InventorySet set;
  std::string error;
  ASSERT_TRUE(set.Add(Datacenter("vc1.lab", "dc-a", "datacenter-2"), "a.json", &error)) << error;
  ASSERT_TRUE(set.Add(Datacenter("vc1.lab", "dc-b", "datacenter-3"), "b.json", &error)) << error;
  ASSERT_TRUE(set.Add(Datacenter("vc2.lab", "dc-c", "datacenter-2"), "c.json", &error)) << error;
  Inventory* a = &set.at(0);
  Inventory* b = &set.at(1);
  Inventory* c = &set.at(2);
  // vm-3 is in every datacenter (MORs are only unique within one); vm-99 only in b.
  CorvelVMRuntime extra = b->data().vms(0);
  extra.set_managed_object_id("vm-99");
  extra.clear_guest_nic();
  // vm-99 goes into b alone, so the object hint in the cases below can point at b only.
  b->AddVm(extra, false);

  // Serving normalizes the request address too and returns vc1.lab's datacenters in the order
  // added. An unknown address, with no address-less inventory present, is served by none.
  EXPECT_EQ(set.Serving("https://VC1.lab/sdk/"), (std::vector<Inventory*>{a, b}));
  EXPECT_EQ(set.Serving("vc2.lab"), (std::vector<Inventory*>{c}));
  EXPECT_TRUE(set.Serving("vc3.lab").empty());

  const std::vector<Inventory*> vc1 = set.Serving("vc1.lab");
  EXPECT_EQ(InventorySet::WithDatacenter(vc1, "dc-b", false), b);
  EXPECT_EQ(InventorySet::WithDatacenter(vc1, "datacenter-3", false), b);
  EXPECT_EQ(InventorySet::WithDatacenter(vc1, "datacenter-3-cloud-b", false), b);
  EXPECT_EQ(InventorySet::WithDatacenter(vc1, "datacenter-3-cloud-b", true), nullptr);  // validation: names only
  EXPECT_EQ(InventorySet::WithDatacenter(vc1, "dc-c", false), nullptr);

  struct Case {
    const char* name;
    RouteHints hints;
    Inventory* want;
  };
  set.Bind("cloud-b", b);
  // Traces: with no hints the pool is vc1 and a is first. "datacenter-3-cloud-x" narrows the pool
  // to b. cloud-b is bound to b, which is in the pool, so b wins over vm-3, which a holds first.
  // "dc-a" narrows the pool to a, where the binding to b cannot apply. "dc-c" matches none, so the
  // pool is all of vc1 and the binding picks b. An unknown cloud falls to the first holder of the
  // object: b for vm-99, a for vm-3.
  const Case cases[] = {
      {"nothing said: the first datacenter", {}, a},
      {"the datacenter named", {"datacenter-3-cloud-x", "", ""}, b},
      {"the cloud's datacenter", {"", "cloud-b", "vm-3"}, b},
      {"the named datacenter before the cloud's", {"dc-a", "cloud-b", ""}, a},
      {"a datacenter the vCenter lacks is no hint", {"dc-c", "cloud-b", ""}, b},
      {"an unknown cloud: the datacenter holding the object", {"", "cloud-new", "vm-99-cloud-new"}, b},
      {"an object everywhere: the first", {"", "cloud-new", "vm-3"}, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(set.Choose(vc1, k.hints), k.want);
  }
}

// any.json reuses datacenter-2 and is accepted, since its empty address differs from vc1.lab. It
// serves every address but vc1.lab, the empty one included.
TEST(InventorySetTest, AnInventoryWithoutAddressServesTheAddressesNoOtherHas) {
  InventorySet set;
  std::string error;
  ASSERT_TRUE(set.Add(Datacenter("vc1.lab", "dc-a", "datacenter-2"), "a.json", &error)) << error;
  ASSERT_TRUE(set.Add(Datacenter("", "dc-any", "datacenter-2"), "any.json", &error)) << error;
  EXPECT_EQ(set.Serving("vc1.lab"), (std::vector<Inventory*>{&set.at(0)}));
  EXPECT_EQ(set.Serving("anything.lab"), (std::vector<Inventory*>{&set.at(1)}));
  EXPECT_EQ(set.Serving(""), (std::vector<Inventory*>{&set.at(1)}));
}

}  // namespace
}  // namespace vcmgr_sim
