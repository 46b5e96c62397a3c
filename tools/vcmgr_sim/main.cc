// vcmgr-sim: a vCenter manager simulator for the connector's tests, demo and benchmarks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <glog/logging.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/vcmgr_sim/generator.h"
#include "tools/vcmgr_sim/inventory_json.h"
#include "tools/vcmgr_sim/options.h"
#include "tools/vcmgr_sim/simulator.h"

namespace {

using vcmgr_sim::Options;

// Exit statuses: bad command line or inventory, and failure to serve.
constexpr int kUsageError = 2;
constexpr int kServeError = 1;

// Builds inventory `index`: the generated one or the file --inventory names; the account
// flags apply (they come with a single inventory only).
bool BuildInventory(const Options& opts, size_t index, vcmgr_sim::SimInventory* inv, std::string* error) {
  if (opts.generate) {
    if (!vcmgr_sim::GenerateInventory(opts.generate_sizes, inv, error)) return false;
  } else if (!vcmgr_sim::LoadInventoryFile(opts.inventory_paths[index], inv, error)) {
    return false;
  }
  vcmgr_sim::SimVcenter* vc = inv->mutable_vcenter();
  if (opts.set_vcenter_url) vc->set_url(opts.vcenter_url);
  if (!opts.vcenter_user.empty()) vc->set_username(opts.vcenter_user);
  if (!opts.vcenter_password.empty()) vc->set_password(opts.vcenter_password);
  return true;
}

size_t InventoryCount(const Options& opts) { return opts.generate ? 1 : opts.inventory_paths.size(); }

std::string LabelOf(const Options& opts, size_t index) {
  return opts.generate ? "generated inventory" : opts.inventory_paths[index];
}

void PrintStats(const vcmgr_sim::Inventory& inv, double seconds, bool generated, const std::string& source) {
  const auto& d = inv.data();
  std::printf("%s in %.3f s: 1 datacenter, %d clusters, %d hosts, %d port groups, %d VMs, %zu vNICs%s\n",
              generated ? "generated" : "loaded", seconds, d.clusters_size(), d.hosts_size(), d.port_groups_size(),
              d.vms_size(), inv.vnic_count(), source.c_str());
  std::fflush(stdout);
}

bool DumpInventory(const vcmgr_sim::SimInventory& inv, const std::string& path, std::string* error) {
  std::string json;
  if (!vcmgr_sim::InventoryToJson(inv, &json, error)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json << "\n";
  out.close();
  if (!out) {
    *error = path + ": cannot write";
    return false;
  }
  return true;
}

// SIGUSR1: reads every inventory file again and applies each one's differences to its own
// inventory. A file that fails its checks is logged and leaves its inventory as it was.
void ReloadFiles(const Options& opts, vcmgr_sim::Simulator& sim) {
  if (opts.inventory_paths.empty()) {
    LOG(WARNING) << "SIGUSR1: a generated inventory has no file to reload";
    return;
  }
  for (size_t i = 0; i < opts.inventory_paths.size(); ++i) {
    vcmgr_sim::SimInventory next;
    std::string error;
    if (!BuildInventory(opts, i, &next, &error) || !sim.Reload(i, std::move(next), &error)) {
      LOG(ERROR) << "SIGUSR1: " << opts.inventory_paths[i] << " not reloaded: " << error;
    }
  }
}

// Handles SIGINT and SIGTERM (stop), SIGUSR1 (reload the inventory files) and SIGUSR2 (drop
// every connection), re-arming itself. `*status` is the exit status.
void WaitForSignals(boost::asio::signal_set& signals, boost::asio::io_context& io, vcmgr_sim::Simulator& sim,
                    const Options& opts, int* status) {
  signals.async_wait([&, status](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1) {
      ReloadFiles(opts, sim);
    } else if (sig == SIGUSR2) {
      std::string error;
      if (!sim.DropConnections(&error)) {
        LOG(ERROR) << "SIGUSR2: " << error << "; stopping";
        *status = kServeError;
        io.stop();
        return;
      }
    } else {
      LOG(INFO) << "signal " << sig << ": stopping";
      io.stop();
      return;
    }
    WaitForSignals(signals, io, sim, opts, status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (vcmgr_sim::ParseOptions(args, &opts, &error)) {
    case vcmgr_sim::ParseResult::kHelp:
      std::cout << vcmgr_sim::UsageText();
      return 0;
    case vcmgr_sim::ParseResult::kError:
      std::cerr << "vcmgr-sim: " << error << "\n(vcmgr-sim --help lists the flags)\n";
      return kUsageError;
    case vcmgr_sim::ParseResult::kRun:
      break;
  }
  FLAGS_logtostderr = true;
  FLAGS_v = opts.verbosity;
  google::InitGoogleLogging("vcmgr-sim");

  boost::asio::io_context io;
  vcmgr_sim::Simulator::Options sim_opts;
  sim_opts.port = static_cast<uint16_t>(opts.port);
  sim_opts.notify.host = opts.notify_host;
  sim_opts.notify.port = static_cast<uint16_t>(opts.notify_port);
  sim_opts.notify.window = opts.notify_window;
  sim_opts.batch_size = opts.batch_size;
  sim_opts.shape.latency_ms = opts.latency_ms;
  sim_opts.shape.drop_after = opts.drop_after;
  sim_opts.shape.no_answer = opts.no_answer;
  vcmgr_sim::Simulator sim(io, sim_opts);
  for (const VIFaultInjection& fault : opts.faults) sim.faults().Insert(fault);

  const size_t count = InventoryCount(opts);
  for (size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    vcmgr_sim::SimInventory inv;
    if (!BuildInventory(opts, i, &inv, &error) ||
        (!opts.dump_inventory.empty() && !DumpInventory(inv, opts.dump_inventory, &error)) ||
        !sim.Load(std::move(inv), LabelOf(opts, i), &error)) {
      // Messages of the checks that compare files name the field, not the file.
      const bool named = error.compare(0, LabelOf(opts, i).size(), LabelOf(opts, i)) == 0;
      std::cerr << "vcmgr-sim: " << (count > 1 && !named ? LabelOf(opts, i) + ": " : "") << error << "\n";
      return kUsageError;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (opts.print_stats || opts.dry_run) {
      PrintStats(sim.inventories().at(i), seconds, opts.generate, count > 1 ? " (" + LabelOf(opts, i) + ")" : "");
    }
  }
  if (opts.dry_run) return 0;

  if (!sim.Start(&error)) {
    std::cerr << "vcmgr-sim: " << error << "\n";
    return kServeError;
  }
  // The signals are caught before "ready" is printed: a harness may signal at once.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
  signals.add(SIGUSR2);
  int status = 0;
  WaitForSignals(signals, io, sim, opts, &status);
  std::printf("vcmgr-sim ready port=%u\n", static_cast<unsigned>(sim.port()));
  std::fflush(stdout);
  io.run();

  // Let calls cut short by the stop complete before everything is torn down.
  sim.Stop();
  io.restart();
  io.poll();
  return status;
}
