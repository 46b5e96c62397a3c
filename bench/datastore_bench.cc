// Datastore commit costs at vCenter scale. Prints seconds per phase; no assertions.
//
//   commit-10000/<backend>, commit-40000/<backend>: one transaction writing 10,000 (40,000)
//     VM-sized records (insert into an empty store, then a rewrite of the same keys).
// Backends: memory, sqlite, and postgresql when KYV_PG_DSN names a server (scripts/bench.sh
// starts a throw-away one), each run in a schema of its own.
//   dc-40000-uuids: a datacenter record listing 40,000 uuids, updated once per VM inside one
//     transaction (tracked message: mark dirty only), then committed.
//   vm-commit-with-dc/<backend>: one commit per VM that rewrites the 40,000-uuid datacenter
//     record and the VM record (the cost of committing per notification).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"
#include "platform/datastore/ds_widget.pb.h"
#include "platform/datastore/postgres_storage.h"
#include "platform/datastore/transaction.h"

namespace {

// The table that every record of the benchmarks is written under, through DbIndex keys.
const char kTable[] = "dswidget";
// Suffix of every record uuid, so each key is a managed object id followed by a uuid-sized cloud
// id.
const char kCloud[] = "cloud-3f2a6c1e-8d4b-4f7e-9a21-5b6c7d8e9f00";

// Wall time of one call of fn, on the monotonic clock.
double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A VM-sized record: i=5 gives uuid "vm-1005-" followed by kCloud, name web-frontend-5, four port
// group child uuids and counter 5.
DsWidgetRuntime VmRecord(int i) {
  DsWidgetRuntime r;
  std::string mor = "vm-" + std::to_string(1000 + i);
  r.set_uuid(mor + "-" + kCloud);
  r.set_managed_object_id(mor);
  r.set_name("web-frontend-" + std::to_string(i));
  for (int n = 0; n < 4; ++n) r.add_child_uuids("dvportgroup-" + std::to_string(n) + "-" + kCloud);
  r.set_counter(i);
  return r;
}

// Writes `n` VM records in one transaction; returns {update seconds, commit seconds}.
std::pair<double, double> CommitVms(Datastore* db, int n) {
  // The records are built before timing starts, so the update figure covers the DbUpdate calls
  // only.
  std::vector<DsWidgetRuntime> vms;
  vms.reserve(n);
  for (int i = 0; i < n; ++i) vms.push_back(VmRecord(i));
  Transaction* txn = new Transaction(db);
  double update = Seconds([&] {
    for (const DsWidgetRuntime& vm : vms) {
      // Each record goes into the transaction's view under its own uuid. Nothing reaches the store
      // until Commit.
      txn->db_view()->DbUpdate(DbIndex(kTable, vm.uuid()), nullptr, &vm);
    }
  });
  Syserr rc = SYSERR_SUCCESS;
  // A failed commit is reported, but its time still counts in the figures.
  double commit = Seconds([&] { rc = txn->Commit(false); });
  if (rc != SYSERR_SUCCESS) std::fprintf(stderr, "commit failed: %d\n", rc);
  return {update, commit};
}

// For an even count this is the upper middle value: with four values, the third after sorting. v
// must hold at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A unique directory made with mkdtemp. On failure path_ stays empty, ok() is false and the
// destructor removes nothing. Removal errors go into an error_code, so the destructor does not
// throw.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kyv-ds-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// The PostgreSQL server of the run (KYV_PG_DSN); without one the postgresql figures are left out.
std::string PgDsn() {
  // Empty when the variable is unset, which Backends reads as no PostgreSQL run.
  const char* dsn = getenv("KYV_PG_DSN");
  return dsn != nullptr ? dsn : "";
}

// Backends in the order they are measured; postgresql is included only when the DSN is set.
std::vector<const char*> Backends() {
  std::vector<const char*> b = {"memory", "sqlite"};
  if (!PgDsn().empty()) b.push_back("postgresql");
  return b;
}

// A PostgreSQL datastore in a fresh schema of its own, named after the run.
std::unique_ptr<Datastore> OpenPostgres(int run, std::string* err) {
  kyv::PgConnectOptions admin;
  admin.conninfo = PgDsn();
  kyv::PgConnPtr conn = kyv::PgConnect(admin, err);
  if (conn == nullptr) return nullptr;
  // Each run number gets its own schema, such as kyv_bench_3, dropped first so that a rerun starts
  // empty. The fixed runs 100 and 200 get their own schemas too.
  const std::string schema = "kyv_bench_" + std::to_string(run);
  const std::string sql = "SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema +
                          " CASCADE; CREATE SCHEMA " + schema;
  if (!kyv::PgExec(conn.get(), sql.c_str(), PGRES_COMMAND_OK, err)) return nullptr;
  // The storage connection copies the admin options and adds a search_path, so its tables are
  // created in the schema.
  kyv::PgConnectOptions options = admin;
  options.extra.emplace_back("options", "-c search_path=" + schema);
  std::unique_ptr<kyv::PostgresStorage> storage = kyv::PostgresStorage::Open(options, err);
  if (storage == nullptr) return nullptr;
  return std::make_unique<Datastore>(std::move(storage));
}

std::unique_ptr<Datastore> Open(const std::string& backend, const TempDir& dir, int run) {
  // memory needs neither a file nor a DSN. sqlite gets one file per run in dir, for example
  // bench-2.db.
  if (backend == "memory") return Datastore::InMemory();
  std::string err;
  std::unique_ptr<Datastore> db =
      backend == "postgresql"
          ? OpenPostgres(run, &err)
          : Datastore::OpenSqlite(dir.File("bench-" + std::to_string(run) + ".db"), &err);
  if (db == nullptr) std::fprintf(stderr, "cannot open the %s store: %s\n", backend.c_str(), err.c_str());
  return db;
}

void BenchCommit(const TempDir& dir, int records, int runs) {
  for (const char* backend : Backends()) {
    std::vector<double> upd, insert, rewrite;
    for (int run = 0; run < runs; ++run) {
      std::unique_ptr<Datastore> db = Open(backend, dir, run);
      // A failed open ends the whole commit benchmark, including the backends still to come.
      if (db == nullptr) return;
      auto first = CommitVms(db.get(), records);
      // The second call writes the same uuids into the now-filled store, so it measures a rewrite.
      // Its DbUpdate time is not kept.
      auto second = CommitVms(db.get(), records);
      upd.push_back(first.first);
      insert.push_back(first.second);
      rewrite.push_back(second.second);
    }
    std::printf(
        "commit-%d/%-10s  DbUpdate %.3f s   commit insert %.3f s   commit rewrite %.3f s"
        "   (median of %d)\n",
        records, backend, Median(upd), Median(insert), Median(rewrite), runs);
  }
}

// A datacenter record whose child list holds the uuids of VmRecord(0) through VmRecord(uuids-1).
DsWidgetRuntime DcRecord(int uuids) {
  DsWidgetRuntime dc;
  dc.set_uuid(std::string("datacenter-2-") + kCloud);
  dc.set_managed_object_id("datacenter-2");
  dc.set_name("DC-East");
  for (int i = 0; i < uuids; ++i) dc.add_child_uuids(VmRecord(i).uuid());
  return dc;
}

void BenchDcResync(const TempDir& dir) {
  constexpr int kVms = 40000;
  // This test runs on sqlite only, as run 100, so its file differs from those of the commit runs.
  std::unique_ptr<Datastore> db = Open("sqlite", dir, 100);
  if (db == nullptr) return;
  DsWidgetRuntime empty_dc = DcRecord(0);
  DbIndex dc_index(kTable, empty_dc.uuid());
  Transaction* txn = new Transaction(db.get());
  txn->db_view()->DbUpdate(dc_index, nullptr, &empty_dc);
  // The empty datacenter is committed first, so the next transaction reads a record that already
  // exists.
  txn->Commit(false);

  txn = new Transaction(db.get());
  // The record is loaded into the view so that GetObject returns the view's object. That object is
  // changed in place and passed to every DbUpdate: the tracked case that the header describes.
  txn->db_view()->CacheSubTree(dc_index, {}, DIRECTION_DOWN, "w");
  auto* dc = static_cast<DsWidgetRuntime*>(txn->db_view()->GetObject(dc_index)->obj_runtime());
  std::vector<std::string> uuids;
  uuids.reserve(kVms);
  // The uuids are built before timing starts, so the figure covers only the appends and the
  // DbUpdate calls.
  for (int i = 0; i < kVms; ++i) uuids.push_back(VmRecord(i).uuid());
  double updates = Seconds([&] {
    for (const std::string& u : uuids) {
      dc->add_child_uuids(u);
      txn->db_view()->DbUpdate(dc_index, nullptr, dc);
    }
  });
  double commit = Seconds([&] { txn->Commit(false); });
  std::printf("dc-%d-uuids         %d DbUpdates of the tracked record %.3f s   commit %.3f s\n",
              kVms, kVms, updates, commit);
}

void BenchVmCommitWithDc(const TempDir& dir) {
  // Each backend gets 200 commits. Each one reads the 40,000-uuid datacenter, appends one VM uuid
  // and writes both records.
  constexpr int kCommits = 200;
  for (const char* backend : Backends()) {
    std::unique_ptr<Datastore> db = Open(backend, dir, 200);
    if (db == nullptr) return;
    DsWidgetRuntime big_dc = DcRecord(40000);
    DbIndex dc_index(kTable, big_dc.uuid());
    Transaction* txn = new Transaction(db.get());
    txn->db_view()->DbUpdate(dc_index, nullptr, &big_dc);
    txn->Commit(false);
    double total = Seconds([&] {
      for (int i = 0; i < kCommits; ++i) {
        Transaction* t = new Transaction(db.get());
        DbView* view = t->db_view();
        view->CacheSubTree(dc_index, {}, DIRECTION_DOWN, "w");
        auto* dc = static_cast<DsWidgetRuntime*>(view->GetObject(dc_index)->obj_runtime());
        // VM indices start at 50000, so each appended uuid differs from the 40,000 already listed.
        DsWidgetRuntime vm = VmRecord(50000 + i);
        dc->add_child_uuids(vm.uuid());
        view->DbUpdate(dc_index, nullptr, dc);
        view->DbUpdate(DbIndex(kTable, vm.uuid()), nullptr, &vm);
        t->Commit(false);
      }
    });
    // Milliseconds per commit are total*1000/200. The byte size is that of the record as first
    // written, before any uuid is appended.
    std::printf("vm-commit-with-dc/%-10s  %.2f ms per commit (read + write of a %zu-byte record)\n",
                backend, total * 1000 / kCommits, big_dc.ByteSizeLong());
  }
}

}  // namespace

int main() {
  TempDir dir;
  if (!dir.ok()) {
    std::fprintf(stderr, "cannot create a temporary directory\n");
    return 1;
  }
  // The benchmarks run in sequence in one directory, which the TempDir destructor removes when
  // main returns.
  BenchCommit(dir, 10000, 5);
  BenchCommit(dir, 40000, 3);
  BenchDcResync(dir);
  BenchVmCommitWithDc(dir);
  return 0;
}
