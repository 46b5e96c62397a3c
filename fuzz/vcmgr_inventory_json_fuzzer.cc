// vcmgr-sim's inventory reader fed arbitrary file contents: the JSON parser, the checks and
// derived fields, then what the simulator does with an inventory that passed: its indexes, the
// records of a cloud, a reload over the shipped example (the differences it reports) and a
// dump that must read back the same.
#include <glog/logging.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vcmgr_sim/cloud_view.h"
#include "tools/vcmgr_sim/inventory_json.h"
#include "tools/vcmgr_sim/simulator.h"

namespace {

const vcmgr_sim::SimInventory& Example() {
  static const vcmgr_sim::SimInventory* example = [] {
    auto* inv = new vcmgr_sim::SimInventory();
    std::string error;
    if (!vcmgr_sim::LoadInventoryFile(KYV_EXAMPLE_INVENTORY, inv, &error)) {
      std::fprintf(stderr, "cannot load the example inventory: %s\n", error.c_str());
      std::abort();
    }
    return inv;
  }();
  return *example;
}

// Renders each record of `list` for the cloud of `view`.
template <typename Record>
void RenderAll(const vcmgr_sim::CloudView& view,
               const google::protobuf::RepeatedPtrField<Record>& list,
               void (vcmgr_sim::CloudView::*render)(const Record&, Record*) const) {
  for (const Record& in : list) {
    Record out;
    (view.*render)(in, &out);
  }
}

void RenderEveryRecord(const vcmgr_sim::Inventory& inv) {
  const vcmgr_sim::CloudView view(inv, "cloud-fz");
  CorvelDCRuntime dc;
  view.Datacenter(&dc);
  view.DatacenterInfo();
  RenderAll(view, inv.data().clusters(), &vcmgr_sim::CloudView::Cluster);
  RenderAll(view, inv.data().hosts(), &vcmgr_sim::CloudView::Host);
  RenderAll(view, inv.data().port_groups(), &vcmgr_sim::CloudView::PortGroup);
  RenderAll(view, inv.data().vms(), &vcmgr_sim::CloudView::Vm);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  Example();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  vcmgr_sim::SimInventory parsed;
  std::string error;
  if (!vcmgr_sim::ParseInventoryJson(json, &parsed, &error)) return 0;

  vcmgr_sim::Inventory inv;
  if (!inv.Reset(parsed, &error)) {
    std::fprintf(stderr, "a checked inventory was refused by the model: %s\n", error.c_str());
    std::abort();
  }
  RenderEveryRecord(inv);

  std::string dumped;
  vcmgr_sim::SimInventory again;
  if (!vcmgr_sim::InventoryToJson(parsed, &dumped, &error) ||
      !vcmgr_sim::ParseInventoryJson(dumped, &again, &error) ||
      again.SerializeAsString() != parsed.SerializeAsString()) {
    std::fprintf(stderr, "a checked inventory does not read back from its dump: %s\n",
                 error.c_str());
    std::abort();
  }

  boost::asio::io_context io;
  vcmgr_sim::Simulator::Options options;
  options.port = 0;
  {
    vcmgr_sim::Simulator sim(io, options);
    if (!sim.Load(Example(), &error)) std::abort();
    sim.Reload(parsed, &error);
    sim.Stop();
  }
  io.poll();
  return 0;
}
