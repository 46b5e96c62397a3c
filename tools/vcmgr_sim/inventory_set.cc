/*
 * Holds the inventories the simulator serves and picks the one a request means. Add checks data
 * through Inventory::Reset, then FitsBeside, which compares it only with entries whose vcenter.url
 * normalizes to the same address. Serving narrows by address. Choose then narrows by datacenter
 * hint, then by the cloud binding recorded by Bind, then by the object held. clouds_ stores raw
 * pointers into entries_; these stay valid because each Inventory is heap-allocated and entries
 * are only appended.
 */
#include "tools/vcmgr_sim/inventory_set.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

namespace vcmgr_sim {

namespace {

// Clouds whose datacenter is remembered at most; past that the memory starts afresh (it only
// guides requests that name no datacenter).
constexpr size_t kMaxBoundClouds = 100000;

bool HoldsObject(const Inventory& inv, const std::string& id) {
  return inv.FindVm(id) || inv.FindHost(id) || inv.FindPortGroup(id);
}

// With name_only false the argument goes through MorOf before matching the MOR. So both
// datacenter-3 and a uuid such as datacenter-3-cloud-b reach datacenter-3, as the tests show.
bool NamesDatacenter(const Inventory& inv, const std::string& datacenter, bool name_only) {
  const VIDCInfo& dc = inv.datacenter();
  return datacenter == dc.name() || (!name_only && MorOf(datacenter) == dc.managed_object_id());
}

}  // namespace

std::string NormalizeUrl(std::string url) {
  std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* scheme : {"https://", "http://"}) {
    const std::string s = scheme;
    if (url.compare(0, s.size(), s) == 0) url.erase(0, s.size());
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string sdk = "/sdk";
  if (url.size() >= sdk.size() && url.compare(url.size() - sdk.size(), sdk.size(), sdk) == 0) {
    url.erase(url.size() - sdk.size());
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool InventorySet::Add(SimInventory data, const std::string& label, std::string* error) {
  auto inv = std::make_unique<Inventory>();
  // The data is checked as Reset left it. Index entries_.size() matches no existing entry, so
  // every entry is compared. On failure inv is discarded and entries_ is unchanged.
  if (!inv->Reset(std::move(data), error) || !FitsBeside(entries_.size(), inv->data(), error)) return false;
  entries_.push_back(Entry{std::move(inv), label});
  return true;
}

bool InventorySet::FitsBeside(size_t index, const SimInventory& data, std::string* error) const {
  const std::string url = NormalizeUrl(data.vcenter().url());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const SimInventory& other = entries_[i].inventory->data();
    // Skipping `index` lets an existing inventory be rechecked without clashing with itself. Empty
    // addresses all normalize to "", so address-less inventories are compared with one another.
    if (i == index || NormalizeUrl(other.vcenter().url()) != url) continue;
    const std::string sibling =
        entries_[i].label + ", another datacenter of vCenter '" + other.vcenter().url() + "'";
    // The name is checked before the MOR, so when both clash the message names datacenter.name.
    if (data.datacenter().name() == other.datacenter().name()) {
      *error = "datacenter.name: '" + data.datacenter().name() + "' is served already by " + sibling;
      return false;
    }
    if (data.datacenter().managed_object_id() == other.datacenter().managed_object_id()) {
      *error = "datacenter.managed_object_id: '" + data.datacenter().managed_object_id() +
               "' is served already by " + sibling;
      return false;
    }
    for (const auto& [field, mine, theirs] :
         {std::make_tuple("vcenter.username", &data.vcenter().username(), &other.vcenter().username()),
          std::make_tuple("vcenter.password", &data.vcenter().password(), &other.vcenter().password())}) {
      if (*mine != *theirs) {
        *error = std::string(field) + ": differs from that of " + sibling;
        return false;
      }
    }
  }
  return true;
}

std::vector<Inventory*> InventorySet::All() const {
  std::vector<Inventory*> out;
  for (const Entry& e : entries_) out.push_back(e.inventory.get());
  return out;
}

std::vector<Inventory*> InventorySet::Serving(const std::string& url) const {
  const std::string want = NormalizeUrl(url);
  std::vector<Inventory*> exact, any;
  for (const Entry& e : entries_) {
    const std::string& own = e.inventory->vcenter().url();
    if (own.empty()) {
      any.push_back(e.inventory.get());
    } else if (NormalizeUrl(own) == want) {
      exact.push_back(e.inventory.get());
    }
  }
  // An address-less inventory serves only when none has the exact address. An empty own address
  // never lands in exact, even when url is empty.
  return exact.empty() ? any : exact;
}

Inventory* InventorySet::WithDatacenter(const std::vector<Inventory*>& candidates, const std::string& datacenter,
                                        bool name_only) {
  for (Inventory* inv : candidates) {
    if (NamesDatacenter(*inv, datacenter, name_only)) return inv;
  }
  return nullptr;
}

Inventory* InventorySet::Choose(const std::vector<Inventory*>& candidates, const RouteHints& hints) const {
  std::vector<Inventory*> pool;
  if (!hints.datacenter.empty()) {
    for (Inventory* inv : candidates) {
      if (NamesDatacenter(*inv, hints.datacenter, false)) pool.push_back(inv);
    }
  }
  // A datacenter hint matching no candidate is ignored. The cloud binding counts only inside the
  // pool, so a matching hint outranks it.
  if (pool.empty()) pool = candidates;
  if (pool.empty()) return nullptr;
  auto bound = hints.cloud_uuid.empty() ? clouds_.end() : clouds_.find(hints.cloud_uuid);
  if (bound != clouds_.end()) {
    for (Inventory* inv : pool) {
      if (inv == bound->second) return inv;
    }
  }
  if (!hints.object.empty()) {
    for (Inventory* inv : pool) {
      if (HoldsObject(*inv, hints.object)) return inv;
    }
  }
  return pool.front();
}

void InventorySet::Bind(const std::string& cloud_uuid, const Inventory* inv) {
  if (cloud_uuid.empty() || !inv) return;
  // When full, a new uuid clears the whole map rather than evicting one entry; a uuid already
  // present is updated without clearing.
  if (clouds_.size() >= kMaxBoundClouds && !clouds_.count(cloud_uuid)) clouds_.clear();
  clouds_[cloud_uuid] = inv;
}

}  // namespace vcmgr_sim
