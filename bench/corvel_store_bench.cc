// Stores a vCenter-scale datacenter through the connector's create-or-update functions in one
// transaction, commits it to SQLite and prints the time of each step and the peak memory.
//
//   corvel_store_bench [hosts=2500] [pgs=3000] [vms=40000] [nics=2] [backend=sqlite|postgresql]
//                      [batch=N]
//
// batch=N commits after every N VMs and reads the datacenter again in a new transaction, the
// way a discovery applies the vCenter manager's notification batches (0: one transaction).
//
// backend=postgresql commits to the server that KYV_PG_DSN names, in a fresh schema
// kyv_store_bench.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/postgres_storage.h"
#include "platform/datastore/transaction.h"
#include "platform/events/event_api.h"

namespace {

// The cloud uuid that every record of the run carries. Id appends it to a managed object id, so
// "host-7" becomes "host-7-cloud-bench".
constexpr char kCloud[] = "cloud-bench";

std::string Id(const std::string& mor) { return mor + "-" + kCloud; }

// Seconds since `since` on the monotonic clock, as a double so that sub-millisecond steps still
// show.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Peak resident set size of the process so far. Where ru_maxrss is in KiB, as on Linux, dividing
// by 1024 gives whole MiB, rounded down.
long PeakRssMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// The integer after "name=" in the first argument that starts with it, or `def` when none does.
// atoi turns a non-numeric value into 0, so "vms=abc" runs with no VMs.
int Arg(int argc, char** argv, const char* name, int def) {
  const std::string prefix = std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::atoi(argv[i] + prefix.size());
  }
  return def;
}

// The same lookup for a text value, returned exactly as written after the "=".
std::string StrArg(int argc, char** argv, const char* name, const std::string& def) {
  const std::string prefix = std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return argv[i] + prefix.size();
  }
  return def;
}

// A datastore in a fresh schema of the server that KYV_PG_DSN names.
std::unique_ptr<Datastore> OpenPostgres(std::string* err) {
  const char* dsn = getenv("KYV_PG_DSN");
  // An unset or empty variable stops the run before any connection is tried; err carries the
  // message that main prints.
  if (dsn == nullptr || dsn[0] == '\0') {
    *err = "backend=postgresql needs KYV_PG_DSN (scripts/bench.sh starts a server)";
    return nullptr;
  }
  kyv::PgConnectOptions options;
  options.conninfo = dsn;
  // An admin connection on the plain DSN drops any earlier kyv_store_bench schema with everything
  // in it and creates the schema again, empty, with server notices below warning level silenced.
  kyv::PgConnPtr admin = kyv::PgConnect(options, err);
  if (admin == nullptr ||
      !kyv::PgExec(admin.get(),
                   "SET client_min_messages = warning; DROP SCHEMA IF EXISTS kyv_store_bench "
                   "CASCADE; CREATE SCHEMA kyv_store_bench",
                   PGRES_COMMAND_OK, err)) {
    return nullptr;
  }
  // The storage connections get search_path set to the fresh schema, so the tables they create
  // land there.
  options.extra.emplace_back("options", "-c search_path=kyv_store_bench");
  std::unique_ptr<kyv::PostgresStorage> storage = kyv::PostgresStorage::Open(options, err);
  // The Datastore takes ownership of the storage. If the open fails, err keeps the message that
  // Open set.
  return storage != nullptr ? std::make_unique<Datastore>(std::move(storage)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Inventory sizes, each of which can be overridden on the command line, for example "vms=1000
  // batch=100".
  const int hosts = Arg(argc, argv, "hosts", 2500);
  const int pgs = Arg(argc, argv, "pgs", 3000);
  const int vms = Arg(argc, argv, "vms", 40000);
  const int nics = Arg(argc, argv, "nics", 2);
  const std::string backend = StrArg(argc, argv, "backend", "sqlite");
  const int batch = Arg(argc, argv, "batch", 0);
  FLAGS_event_log_file = "";

  // One directory per process id, so runs that overlap do not share a SQLite file. It is removed
  // after the report.
  const auto dir = std::filesystem::temp_directory_path() / ("corvel_store_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string err;
  auto db = backend == "postgresql" ? OpenPostgres(&err)
                                    : Datastore::OpenSqlite((dir / "store.db").string(), &err);
  if (!db) {
    std::fprintf(stderr, "cannot open the datastore: %s\n", err.c_str());
    return 1;
  }
  // Transaction() is built here without a datastore, so this global is what ties the transactions
  // to db. It is reset before db is destroyed.
  Datastore::g_db_ = db.get();

  // Timing starts after the store is open, so opening the store and creating the schema are not
  // counted.
  auto start = std::chrono::steady_clock::now();
  auto* txn = new Transaction();
  const std::string dc_uuid = Id("datacenter-2");
  VIDCInfo info;
  info.set_uuid(dc_uuid);
  info.set_name("DC-bench");
  info.set_managed_object_id("datacenter-2");
  CorvelDCRuntime* dc = nullptr;
  // The call fills in dc, which is then changed in place. set_cloud_uuid and the reference updates
  // below act on it, and CorvelDbUpdateRuntime writes it.
  CorvelCreateDCinDbview(txn, dc_uuid, info, &dc);
  dc->set_cloud_uuid(kCloud);

  // Port groups are named pg-0, pg-1 and so on, and each one is referenced from the datacenter.
  for (int i = 0; i < pgs; ++i) {
    CorvelNWRuntime pg;
    pg.set_uuid(Id("dvportgroup-" + std::to_string(i)));
    pg.set_name("pg-" + std::to_string(i));
    pg.set_managed_object_id("dvportgroup-" + std::to_string(i));
    pg.set_cloud_uuid(kCloud);
    pg.set_datacenter_uuid(dc_uuid);
    pg.set_dvs(true);
    CorvelNWRuntime* out = nullptr;
    CorvelCreatePGinDbView(txn, pg.uuid(), pg, "vrf-default", &out, "pg-0", true);
    CorvelUpdateDCPGRef(dc, pg.uuid());
  }
  for (int i = 0; i < hosts; ++i) {
    CorvelHostRuntime h;
    h.set_uuid(Id("host-" + std::to_string(i)));
    h.set_name("esx-" + std::to_string(i));
    h.set_managed_object_id("host-" + std::to_string(i));
    h.set_cloud_uuid(kCloud);
    h.set_powerstate("poweredOn");
    CorvelHostRuntime* out = nullptr;
    CorvelCreateHostinDbView(txn, h.uuid(), "vc.bench", h, &out, true);
    CorvelUpdateDCHostRef(dc, h.uuid());
  }
  // The datacenter is written once, after all port group and host references are added. t_infra
  // covers only the work inside the transaction, because nothing is committed yet.
  CorvelDbUpdateRuntime(txn, dc);
  double t_infra = Seconds(start);

  // batch_commits counts only the commits inside the loop; the final commit after the loop is
  // timed on its own.
  int batch_commits = 0;
  double longest_batch_commit = 0;
  for (int i = 0; i < vms; ++i) {
    // This also fires at i = 0. With batch=1000 and vms=40000, the port groups and hosts are
    // committed first, and 40 commits follow in all (before vm-0, vm-1000, … vm-39000);
    // vm-39000..39999 go in with the final commit.
    if (batch > 0 && i % batch == 0) {
      const auto batch_commit_start = std::chrono::steady_clock::now();
      const Syserr batch_rc = txn->Commit(false);
      // Each batch commit counts towards t_vms, and the longest one is also reported on its own.
      longest_batch_commit = std::max(longest_batch_commit, Seconds(batch_commit_start));
      if (batch_rc != SYSERR_SUCCESS) {
        std::fprintf(stderr, "commit of batch %d failed\n", batch_commits);
        return 1;
      }
      ++batch_commits;
      txn = new Transaction();
      // The datacenter is read again in the new transaction, so the later reference updates go
      // through an object of that transaction.
      if (CorvelInventoryRetrieveDCinDbview(txn, dc_uuid, &dc) != SYSERR_SUCCESS) {
        std::fprintf(stderr, "datacenter not found after batch %d\n", batch_commits);
        return 1;
      }
    }
    CorvelVMRuntime vm;
    vm.set_uuid(Id("vm-" + std::to_string(i)));
    vm.set_name("vm-" + std::to_string(i));
    vm.set_managed_object_id("vm-" + std::to_string(i));
    vm.set_cloud_uuid(kCloud);
    vm.set_vcenter_datacenter_uuid(dc_uuid);
    // VMs are spread round-robin over the hosts: with 2500 hosts, vm-2501 goes to host-1.
    vm.set_host(Id("host-" + std::to_string(i % hosts)));
    vm.set_powerstate("poweredOn");
    for (int n = 0; n < nics; ++n) {
      // Each vNIC takes the next port group in turn. With nics=2 and 3000 port groups, vm-1500
      // gets pg-0 and pg-1, since 3000 and 3001 mod 3000 are 0 and 1.
      int pg = (i * nics + n) % pgs;
      auto* nic = vm.add_guest_nic();
      char mac[32];
      // The MAC is built from bytes of the VM index. i=70000 (0x011170) with n=1 gives
      // 00:50:56:01:11:71.
      std::snprintf(mac, sizeof(mac), "00:50:56:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                    (i + n) & 0xff);
      nic->set_mac_addr(mac);
      nic->set_label("Network adapter " + std::to_string(n + 1));
      nic->set_network_name("pg-" + std::to_string(pg));
      nic->set_network_uuid(Id("dvportgroup-" + std::to_string(pg)));
      auto* ip = nic->add_guest_ip();
      // The address is 10.(pg/250).(pg%250).(1+i%250)/24: port group 1234 on vm-7 gives
      // 10.4.234.8.
      ip->mutable_prefix()->mutable_ip_addr()->set_addr("10." + std::to_string(pg / 250) + "." +
                                                        std::to_string(pg % 250) + "." +
                                                        std::to_string(1 + i % 250));
      ip->mutable_prefix()->mutable_ip_addr()->set_type(V4);
      ip->mutable_prefix()->set_mask(24);
    }
    CorvelVMRuntime* out = nullptr;
    CorvelCreateVMinDbView(txn, vm, &out, true, false);
    CorvelUpdateDCVMRef(dc, vm.uuid());
    CorvelHostRuntime* host = nullptr;
    // The host is read in the same transaction and written back with the VM reference added, so
    // each VM also costs one host write.
    if (CorvelInventoryRetrieveHostinDbview(txn, vm.host(), &host) == SYSERR_SUCCESS) {
      CorvelUpdateHostVMRef(host, vm.uuid());
      CorvelDbUpdateRuntime(txn, host);
    }
    CorvelDbUpdateRuntime(txn, dc);  // discovery writes the datacenter once per VM
  }
  // t_vms includes any batch commits and the datacenter reads that follow them.
  double t_vms = Seconds(start) - t_infra;

  auto commit_start = std::chrono::steady_clock::now();
  // With batch>0, this commit holds only the VMs added since the last batch commit.
  Syserr rc = txn->Commit(false);
  double t_commit = Seconds(commit_start);
  double total = Seconds(start);

  // One live change at that size, as a VM notification applies it: its own transaction reads
  // the datacenter (with every VM reference), the VM and its host, stores the change and commits.
  double t_live = 0;
  // The live change is measured only when the bulk commit succeeded and at least one VM exists. It
  // renames the middle VM, for example vm-20000 of 40000.
  if (rc == SYSERR_SUCCESS && vms > 0) {
    auto live_start = std::chrono::steady_clock::now();
    auto* live = new Transaction();
    CorvelDCRuntime* live_dc = nullptr;
    CorvelVMRuntime* stored = nullptr;
    const std::string vm_uuid = Id("vm-" + std::to_string(vms / 2));
    if (CorvelInventoryRetrieveDCinDbview(live, dc_uuid, &live_dc) == SYSERR_SUCCESS &&
        CorvelInventoryRetrieveVMinDbview(live, vm_uuid, &stored) == SYSERR_SUCCESS) {
      // A copy of the stored VM with only its name changed is passed back through the
      // create-or-update call.
      CorvelVMRuntime renamed = *stored;
      renamed.set_name(stored->name() + "-renamed");
      CorvelVMRuntime* out = nullptr;
      CorvelCreateVMinDbView(live, renamed, &out, false, false);
      CorvelHostRuntime* host = nullptr;
      if (CorvelInventoryRetrieveHostinDbview(live, renamed.host(), &host) == SYSERR_SUCCESS) {
        CorvelUpdateHostVMRef(host, vm_uuid);
        CorvelDbUpdateRuntime(live, host);
      }
      // The datacenter, holding every VM reference, is written again as part of this one change.
      CorvelUpdateDCVMRef(live_dc, vm_uuid);
      CorvelDbUpdateRuntime(live, live_dc);
      rc = live->Commit(false);
    } else {
      // If either record cannot be read, the run counts as failed, and rc then sets the exit
      // status.
      live->Abort();
      rc = SYSERR_FAILURE;
    }
    // t_live covers the reads, the writes and the commit of the change.
    t_live = Seconds(live_start);
  }

  std::printf("corvel_store_bench: %d hosts, %d port groups, %d VMs x %d vNICs\n", hosts, pgs, vms,
              nics);
  std::printf("  hosts and port groups   %8.3f s\n", t_infra);
  std::printf("  VMs                     %8.3f s", t_vms);
  if (batch > 0) {
    std::printf("   (%d commits of %d VMs included, the longest %.1f ms)", batch_commits, batch,
                1000 * longest_batch_commit);
  }
  std::printf("\n");
  // The label is padded to 24 columns so that it lines up with the other rows.
  std::printf("  %-24s%8.3f s   %s\n", ("commit (" + backend + ")").c_str(), t_commit,
              rc == SYSERR_SUCCESS ? "ok" : "FAILED");
  // The goals are printed for comparison only; the exit status depends on rc alone.
  std::printf("  total                   %8.3f s   (goal: under 2 s)\n", total);
  std::printf("  one live VM change      %8.1f ms  (goal: under 50 ms)\n", 1000 * t_live);
  std::printf("  peak memory             %8ld MiB (goal: under 1024 MiB)\n", PeakRssMiB());
  // The global is cleared before db is destroyed, so it does not point at a freed store.
  Datastore::g_db_ = nullptr;
  db.reset();
  // This removes the SQLite file. A PostgreSQL schema stays until the next run drops it.
  std::filesystem::remove_all(dir);
  return rc == SYSERR_SUCCESS ? 0 : 1;
}
