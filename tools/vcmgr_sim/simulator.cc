/*
 * Builds every part of the simulator on the caller's I/O context and serves it on 127.0.0.1. A
 * call enters the TCP server, waits in the shaper, passes the request-size check in the processor
 * and reaches the service, which reads the inventories and fault table. Changes go out to monitors
 * through the feed and the notifier. Load adds inventories. Reload swaps one inventory, carries
 * over SE VMs created through RPCs and reports what changed. DropConnections and Stop tear links
 * down, and DropConnections rebuilds the server on the same port.
 */
#include "tools/vcmgr_sim/simulator.h"

#include <glog/logging.h>

#include <unordered_set>
#include <utility>

#include "tools/vcmgr_sim/inventory_diff.h"
#include "tools/vcmgr_sim/request_bounds.h"

namespace vcmgr_sim {

// Members are built in header declaration order: options_ comes before notifier_, feed_ and
// shaper_ read it, and service_ takes references to inventories_, faults_ and feed_, which are
// built before it.
Simulator::Simulator(boost::asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      notifier_(io, options_.notify),
      feed_(notifier_, options_.batch_size),
      service_(inventories_, faults_, feed_),
      shaper_(io, &processor_, options_.shape) {
  processor_.register_service(&service_);
  // Each request's sizes are checked before the service sees it; the tests show a request over its
  // bounds failing with SYSERR_RPC_BAD_REQUEST and left unserved.
  processor_.set_request_check(
      [](const google::protobuf::MethodDescriptor&, const google::protobuf::Message& request) {
        return CheckRequestBounds(request);
      });
}

Simulator::~Simulator() { Stop(); }

bool Simulator::Load(SimInventory inventory, const std::string& label, std::string* error) {
  // An unlabelled inventory is numbered by count: with two already loaded, the third is called
  // "inventory 3".
  const std::string name = label.empty() ? "inventory " + std::to_string(inventories_.size() + 1) : label;
  return inventories_.Add(std::move(inventory), name, error);
}

bool Simulator::Start(std::string* error) {
  if (server_) {
    *error = "already started";
    return false;
  }
  return Listen(options_.port, error);
}

bool Simulator::Listen(uint16_t port, std::string* error) {
  // Calls reach the processor only through shaper_, so latency, drops and silence apply to every
  // connection.
  server_ = std::make_unique<TcpServer>(io_, port, &shaper_, "127.0.0.1");
  server_->set_max_frame_bytes(kMaxRequestFrameBytes);
  if (!server_->start_server()) {
    // A server that failed to bind is discarded, so port() reports 0 and Start can be tried again.
    server_.reset();
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  return true;
}

bool Simulator::Reload(size_t index, SimInventory next, std::string* error) {
  if (index >= inventories_.size()) {
    *error = "no inventory " + std::to_string(index);
    return false;
  }
  Inventory& inventory = inventories_.at(index);
  // Checked before anything is touched, so a rejected file leaves the inventory and its created
  // VMs as they were.
  if (!inventories_.FitsBeside(index, next, error)) return false;
  std::unordered_set<std::string> in_file;
  for (const auto& vm : next.vms()) in_file.insert(vm.managed_object_id());
  std::unordered_set<std::string> hosts, pgs;
  for (const auto& h : next.hosts()) hosts.insert(h.managed_object_id());
  for (const auto& pg : next.port_groups()) pgs.insert(pg.managed_object_id());
  std::vector<std::string> kept;
  for (const std::string& mor : inventory.CreatedVms()) {
    const CorvelVMRuntime* vm = inventory.FindVm(mor);
    // A created VM whose MOR the new file already lists comes from the file. One whose host is not
    // in the file is dropped.
    if (in_file.count(mor) || !hosts.count(vm->host())) continue;
    CorvelVMRuntime* copy = next.add_vms();
    *copy = *vm;
    for (auto& nic : *copy->mutable_guest_nic()) {
      // A vNIC with no network, or whose port group survives, stays as it is; any other vNIC is
      // disconnected.
      if (nic.network_uuid().empty() || pgs.count(nic.network_uuid())) continue;
      nic.clear_network_uuid();
      nic.set_network_name("none");
      nic.clear_guest_ip();
    }
    kept.push_back(mor);
  }
  // Copied before Reset so the diff compares the old contents with what the new file plus
  // carried-over VMs produce.
  const SimInventory before = inventory.data();
  if (!inventory.Reset(std::move(next), error)) return false;
  // Reset takes only the file, so the carried-over VMs are marked as created again; the next
  // Reload will then keep them too.
  for (const std::string& mor : kept) inventory.MarkCreated(mor);
  const InventoryDiff diff = DiffInventories(before, inventory.data());
  LOG(INFO) << inventories_.label(index) << " reloaded: " << diff.clusters.size() << " cluster, "
            << diff.hosts.size() << " host, " << diff.port_groups.size() << " port group and " << diff.vms.size()
            << " VM changes";
  ReportDiff(diff, inventory, &feed_);
  return true;
}

bool Simulator::DropConnections(std::string* error) {
  LOG(INFO) << "dropping every connection";
  // Calls still waiting out their latency are discarded first, so closing the server does not
  // leave them to be served later.
  shaper_.DropDelayed();
  notifier_.DropLink();
  if (!server_) return true;
  // A stopped server cannot listen again: a new one takes the same port.
  const uint16_t port = server_->port();
  server_->stop();
  return Listen(port, error);
}

void Simulator::Stop() {
  // server_ is stopped but kept, so Start afterwards reports "already started".
  if (server_) server_->stop();
  notifier_.Stop();
}

}  // namespace vcmgr_sim
