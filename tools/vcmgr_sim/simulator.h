// The whole simulator on one I/O context: inventory, service, notifications and the server.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/tcp/tcp_server.h"
#include "tools/vcmgr_sim/call_shaper.h"
#include "tools/vcmgr_sim/fault_table.h"
#include "tools/vcmgr_sim/inventory.h"
#include "tools/vcmgr_sim/inventory_set.h"
#include "tools/vcmgr_sim/monitor_feed.h"
#include "tools/vcmgr_sim/notifier.h"
#include "tools/vcmgr_sim/sim_service.h"

namespace vcmgr_sim {

// Owns every part of the simulator and serves vCenterMgrService on 127.0.0.1. Everything runs
// on the I/O context given at construction, which must outlive the simulator; after Stop() the
// owner should run that context once more (poll) so that calls cut short complete before the
// simulator is destroyed. Single-threaded.
class Simulator {
 public:
  struct Options {
    uint16_t port = 5007;
    Notifier::Options notify;
    int batch_size = 500;
    CallShaper::Options shape;
  };

  Simulator(boost::asio::io_context& io, Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Adds an inventory: one more datacenter, of the vCenter its file names (see InventorySet),
  // known as `label` (its file) in messages. False with `*error` naming the field when it does
  // not pass the checks.
  bool Load(SimInventory inventory, const std::string& label, std::string* error);
  bool Load(SimInventory inventory, std::string* error) { return Load(std::move(inventory), "", error); }
  // Starts listening. False with `*error` when the port cannot be bound.
  bool Start(std::string* error);
  // The bound port; 0 before Start.
  uint16_t port() const { return server_ ? server_->port() : 0; }
  // Replaces inventory `index` with `next`, keeping the SE VMs created through RPCs whose host
  // is still there (their vNICs on vanished port groups are disconnected), and reports the
  // differences to the monitors of that inventory. On failure nothing changes.
  bool Reload(size_t index, SimInventory next, std::string* error);
  bool Reload(SimInventory next, std::string* error) { return Reload(0, std::move(next), error); }
  // Closes every connection of the service port and the link to the notification port, as a
  // network failure would: calls not yet answered are lost (those still waiting out their
  // latency are not served), clients reconnect, notifications in flight are sent again once
  // the link is back. The port stays the same. False with `*error` when it cannot be bound
  // again.
  bool DropConnections(std::string* error);
  // Stops serving and sending. Idempotent.
  void Stop();

  // The first inventory (Load one before).
  Inventory& inventory() { return inventories_.at(0); }
  InventorySet& inventories() { return inventories_; }
  FaultTable& faults() { return faults_; }
  Notifier& notifier() { return notifier_; }
  MonitorFeed& feed() { return feed_; }
  SimService& service() { return service_; }
  CallShaper& shaper() { return shaper_; }

 private:
  // Serves on `port` with a new server.
  bool Listen(uint16_t port, std::string* error);

  boost::asio::io_context& io_;
  Options options_;
  InventorySet inventories_;
  FaultTable faults_;
  Notifier notifier_;
  MonitorFeed feed_;
  SimService service_;
  TcpRpcReqProcessor processor_;
  CallShaper shaper_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace vcmgr_sim
