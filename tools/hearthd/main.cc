// hearthd: the controller host process. Opens the datastore, creates the I/O context and the
// task queue, creates the requested service workers through the factory, serves the admin port
// and runs everything on one thread until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "controller/vinfra/corvel/corvel_controller_intf.h"
#include "platform/common/clock.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "infrastructure/svc_common/controller_service_interface.h"
#include "platform/common/cli_help.h"
#include "platform/common/common_utils.h"
#include "platform/common/telemetry.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/postgres_change_feed.h"
#include "platform/datastore/postgres_leader_lock.h"
#include "platform/datastore/postgres_storage.h"
#include "platform/datastore/transaction.h"
#include "platform/siblings/sibling_workers.h"
#include "platform/svc/admin_token.h"
#include "platform/svc/task_queue.h"
#include "platform/svc/tcp/tcp_rpc_req_processor.h"
#include "platform/svc/tcp/tcp_server.h"
#include "proto/config.pb.h"
#include "tools/hearthd/admin_gate.h"
#include "tools/hearthd/cluster_clouds.h"
#include "tools/hearthd/cluster_mirror.h"
#include "tools/hearthd/config_service.h"
#include "tools/hearthd/credential_scrub.h"
#include "tools/hearthd/host_limits.h"
#include "tools/hearthd/http/http_api.h"

DEFINE_string(datastore, "sqlite:var/hearthd.db",
              "Datastore: sqlite:PATH for a SQLite file, memory for a throw-away one, or a "
              "PostgreSQL server shared by the hosts of a cluster: postgresql://[user@]host"
              "[:port]/db[?...] or postgresql:KEY=VALUE... (a libpq connection string without "
              "a password)");
DEFINE_string(datastore_password_file, "",
              "File holding the PostgreSQL password (first line); without it libpq reads "
              "PGPASSWORD or PGPASSFILE itself");
DEFINE_int32(cluster_failover_s, 10,
             "On a PostgreSQL datastore: seconds within which another host leads once the "
             "leader's link to the server is cut or the leader stops (at least 4). The server "
             "frees the leader lock of a session silent for this less 2 s; the leader steps "
             "down when a check stays unanswered for a quarter of that, before the server "
             "frees it.");
DEFINE_bool(cluster_no_fencing_test_only, false,
            "For the partition test's proof only, never in service: the leader's commits skip "
            "the leadership-epoch check and it keeps leading while its lock session is silent, "
            "so that a deposed leader may write beside the new one");
DEFINE_int32(admin_port, 5090, "Admin port on loopback (0 picks a free port)");
DEFINE_string(admin_token_file, "",
              "File of the admin token that clients of the admin port present (created with a "
              "new token, mode 0600, when missing; never rewritten). Default: admin.token beside "
              "a sqlite:PATH datastore, else var/admin.token under the working directory");
DEFINE_string(services, "vs_mgr,se_mgr,se_res_mgr,metrics_mgr,corvel",
              "Comma-separated services to create, by name, in this order");
DEFINE_string(cluster_uuid, "cluster-0", "Controller cluster uuid, when the cluster table is empty");
DEFINE_string(cluster_name, "cluster-0", "Controller cluster name, when the cluster table is empty");
DEFINE_string(controller_ips, "127.0.0.1",
              "Comma-separated node addresses of the bootstrapped cluster record");
DEFINE_string(controller_vip, "", "Virtual IP of the bootstrapped cluster record (empty: none)");
DEFINE_string(controller_vm_mors, "vm-1",
              "Comma-separated VM references of the nodes of the bootstrapped cluster record");
DEFINE_int32(cloud_validate_timeout, 60,
             "Seconds an admin write or deletion of a vCenter cloud waits for the connector's "
             "answer before it fails (> 0)");
DEFINE_bool(warp_waits, false,
            "For simulations and tests only: the host's fixed waits (the 2-second timestamp "
            "waits, the 30-second network diagnostics, the wait before a restart) move its clock "
            "forward instead of blocking. Timers keep real time. With sqlite:PATH, the distance "
            "is kept in PATH.warp for the next start on that file.");

namespace {

// Drops empty parts: "a,,b," gives {a, b}, and an empty flag gives an empty list.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (auto& part : str_split(s, ",")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// When s is shorter than prefix, compare sees all of s and reports a mismatch, so no bounds check
// is needed.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The PostgreSQL connection of --datastore and --datastore_password_file. The password is never
// logged or echoed: errors name the file, not its content.
bool PostgresOptions(kyv::PgConnectOptions* options, std::string* err) {
  const std::string& d = FLAGS_datastore;
  // URI forms are passed to libpq as written. Otherwise the 11-character "postgresql:" prefix is
  // removed, so "postgresql:host=db dbname=k" becomes "host=db dbname=k".
  options->conninfo =
      StartsWith(d, "postgresql://") || StartsWith(d, "postgres://") ? d : d.substr(11);
  if (!kyv::PgCheckConninfo(options->conninfo, err)) return false;
  if (FLAGS_datastore_password_file.empty()) return true;
  std::ifstream in(FLAGS_datastore_password_file);
  // Only the first line is read. A file that cannot be opened leaves the stream failed and the
  // password empty, and the next check reports that.
  std::getline(in, options->password);
  if (!in && options->password.empty()) {
    *err = "cannot read the password file " + FLAGS_datastore_password_file;
    return false;
  }
  // A trailing carriage return, from a file saved with CRLF line ends, is removed before the check
  // for an empty password.
  if (!options->password.empty() && options->password.back() == '\r') options->password.pop_back();
  if (options->password.empty()) {
    *err = "the password file " + FLAGS_datastore_password_file + " holds no password";
    return false;
  }
  return true;
}

bool IsPostgres() {
  return StartsWith(FLAGS_datastore, "postgresql:") || StartsWith(FLAGS_datastore, "postgres://");
}

// *pg is set to the PostgreSQL storage when the datastore is one (owned by the datastore).
std::unique_ptr<Datastore> OpenDatastore(kyv::PostgresStorage** pg, std::string* err) {
  *pg = nullptr;
  if (FLAGS_datastore == "memory") return Datastore::InMemory();
  if (IsPostgres()) {
    kyv::PgConnectOptions options;
    if (!PostgresOptions(&options, err)) return nullptr;
    // Each session of this process on the server is labelled with its pid.
    options.extra.emplace_back("application_name", "hearthd pid=" + std::to_string(getpid()));
    std::unique_ptr<kyv::PostgresStorage> storage = kyv::PostgresStorage::Open(
        options, err, kyv::PgClusterTimes::For(std::chrono::seconds(FLAGS_cluster_failover_s)));
    if (storage == nullptr) return nullptr;
    *pg = storage.get();
    return std::make_unique<Datastore>(std::move(storage));
  }
  const std::string prefix = "sqlite:";
  if (!StartsWith(FLAGS_datastore, prefix)) {
    *err = "--datastore must be sqlite:PATH, memory or postgresql://..., not '" +
           FLAGS_datastore + "'";
    return nullptr;
  }
  const std::string path = FLAGS_datastore.substr(prefix.size());
  const auto slash = path.rfind('/');
  // The parent directory is created first so that a fresh path such as var/hearthd.db can open. A
  // path whose only slash is at position 0 is skipped. The error code is discarded, and OpenSqlite
  // is called regardless.
  if (slash != std::string::npos && slash > 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.substr(0, slash), ec);
  }
  return Datastore::OpenSqlite(path, err);
}

// Writes a Cluster record from the flags when the table has none, so the connector can learn
// the controller's identity on a fresh datastore.
Syserr BootstrapCluster(Datastore* db) {
  const std::string table = db_table_name_from_pb(Cluster::descriptor()->name());
  std::vector<std::pair<std::string, std::string>> pairs;
  Syserr err = db->GetAll(table, &pairs, 0);
  // A read error is returned as it is. A table that already has a record returns SYSERR_SUCCESS
  // untouched, so the flags only seed an empty table and later flag changes never rewrite it.
  if (err != SYSERR_SUCCESS || !pairs.empty()) return err;
  Cluster cluster;
  cluster.set_uuid(FLAGS_cluster_uuid);
  cluster.set_name(FLAGS_cluster_name);
  if (!FLAGS_controller_vip.empty()) {
    cluster.mutable_virtual_ip()->set_addr(FLAGS_controller_vip);
    cluster.mutable_virtual_ip()->set_type(V4);
  }
  auto mors = SplitList(FLAGS_controller_vm_mors);
  auto ips = SplitList(FLAGS_controller_ips);
  // Nodes follow --controller_ips. With ips a,b and mors vm-1, the nodes are node-1 (a, vm-1) and
  // node-2 (b, with no VM reference). Extra mors are ignored.
  for (size_t i = 0; i < ips.size(); ++i) {
    ClusterNode* node = cluster.add_nodes();
    node->set_name("node-" + std::to_string(i + 1));
    node->mutable_ip()->set_addr(ips[i]);
    node->mutable_ip()->set_type(V4);
    if (i < mors.size()) node->set_vm_mor(mors[i]);
  }
  auto* txn = new Transaction();
  // The record is keyed by the cluster uuid in the same table that was read above.
  txn->db_view()->DbUpdate(DbIndex(table, cluster.uuid()), &cluster, nullptr, false, false, false);
  return txn->Commit(false);
}

// Measures how long the I/O thread was kept from running a 20 ms ticker: the longest time a
// single handler (or a run of them) held the thread, with and without the connector's 2-second
// timestamp waits that fell into it. Reported when the host stops.
class LoopStallMeter {
 public:
  // The first tick is armed at construction. The timer belongs to io, so ticks only run while
  // io.run does.
  explicit LoopStallMeter(boost::asio::io_context& io) : timer_(io) {
    kyv::Telemetry& t = kyv::Telemetry::Get();
    t.Declare(kStalls, kyv::Telemetry::Kind::kHistogram,
              "Times the I/O thread was held past a 20 ms tick (stalls of 5 ms and more), by "
              "whether the connector's 2-second timestamp waits fell into them",
              {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    t.Declare(kLongest, kyv::Telemetry::Kind::kGauge,
              "The longest time the I/O thread was held since the host started, in seconds");
    Arm();
  }
  void Report() const {
    LOG(INFO) << "hearthd: longest I/O thread stall " << max_stall_.count() << " ms ("
              << max_stall_outside_waits_.count() << " ms outside the timestamp waits); "
              << CorvelTimestampWaits() << " 2-second timestamp waits";
  }

 private:
  static constexpr std::chrono::milliseconds kTick{20};
  static constexpr char kStalls[] = "kyv_io_thread_stall_seconds";
  static constexpr char kLongest[] = "kyv_io_thread_longest_stall_seconds";
  static constexpr std::chrono::milliseconds kTimestampWait{2000};
  void Arm() {
    // due_ is kept so the handler measures lateness against the planned time, not against when
    // arming happened.
    due_ = std::chrono::steady_clock::now() + kTick;
    // The wait counter is sampled at arming so the handler can count only the timestamp waits that
    // happened during this tick.
    waits_at_arm_ = CorvelTimestampWaits();
    timer_.expires_at(due_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // An error code, such as the abort of a cancelled wait, ends the chain without rearming.
      if (ec) return;
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - due_);
      // Each timestamp wait since arming accounts for 2 s of the lateness. Example: late 2150 ms
      // with one wait gives 150 ms outside; late 1500 ms with one wait is clamped to 0.
      const auto outside =
          std::max(std::chrono::milliseconds(0),
                   late - kTimestampWait * (CorvelTimestampWaits() - waits_at_arm_));
      max_stall_ = std::max(max_stall_, late);
      max_stall_outside_waits_ = std::max(max_stall_outside_waits_, outside);
      // Lateness under 5 ms stays out of the histogram and the gauge, but still counts toward both
      // maxima above.
      if (late >= std::chrono::milliseconds(5)) {
        kyv::Telemetry& t = kyv::Telemetry::Get();
        // The label is "yes" only when some wait time was subtracted, that is, when outside
        // differs from late.
        t.Observe(kStalls, {{"timestamp_wait", outside == late ? "no" : "yes"}},
                  late.count() / 1000.0);
        t.Set(kLongest, {}, max_stall_.count() / 1000.0);
      }
      // Rearming counts from now, not from due_, so one long stall yields a single late tick
      // instead of a burst of catch-up ticks.
      Arm();
    });
  }
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_;
  int waits_at_arm_ = 0;
  std::chrono::milliseconds max_stall_{0};
  std::chrono::milliseconds max_stall_outside_waits_{0};
};

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage(
      "the controller host process.\n"
      "  hearthd [--datastore=sqlite:PATH|memory|postgresql://...] [--admin_port=N]\n"
      "          [--admin_token_file=FILE]\n"
      "          [--datastore_password_file=FILE] [--vcmgr_port=N]\n"
      "          [--enable_vcmgr_notif --vcmgr_notif_port=N] [--services=a,b,...]\n"
      "Prints \"hearthd ready admin_port=N admin_token_file=FILE\" on standard output once it "
      "serves.");
  // With logs on stderr, standard output carries only the port and ready lines printed below.
  FLAGS_logtostderr = true;
  kyv::HandleHelpFlag(argc, argv,
                      {"tools/hearthd", "controller/vinfra", "infrastructure/svc_common",
                       "platform/events"});
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  // On a SQLite file, the distance moved forward is kept beside it (PATH.warp) for the next
  // process, whose reads of time then never fall before the write times the last one stored.
  const std::string sqlite_prefix = "sqlite:";
  // Static, so the clock lives for the whole process. The .warp path is derived for any
  // sqlite:PATH even when --warp_waits is off, and is empty for other datastores.
  static kyv::WarpClock warp_clock(StartsWith(FLAGS_datastore, sqlite_prefix)
                                       ? FLAGS_datastore.substr(sqlite_prefix.size()) + ".warp"
                                       : "");
  if (FLAGS_warp_waits) {
    kyv::SetClock(&warp_clock);
    LOG(WARNING) << "--warp_waits: fixed waits move the clock forward instead of blocking";
  }

  // These checks run before any file, socket or datastore is opened. Every start-up failure in
  // main exits with 2; 3 is left for a lost leadership.
  if (FLAGS_cluster_failover_s < 4) {
    std::cerr << "hearthd: --cluster_failover_s must be at least 4 seconds\n";
    return 2;
  }
  if (FLAGS_cloud_validate_timeout <= 0) {
    std::cerr << "hearthd: --cloud_validate_timeout must be at least 1 second\n";
    return 2;
  }
  // Limits on what local clients may hold: before any server is created.
  if (std::string limits_err; !ApplyHostLimits(&limits_err)) {
    std::cerr << "hearthd: " << limits_err << "\n";
    return 2;
  }
  // The admin port's token: read, or made at the first start. Never logged.
  const std::string token_file = kyv::AdminTokenPath(FLAGS_datastore, FLAGS_admin_token_file);
  std::string admin_token;
  {
    bool created = false;
    std::string token_err;
    if (!kyv::LoadOrCreateAdminToken(token_file, &admin_token, &created, &token_err)) {
      std::cerr << "hearthd: " << token_err << " (--admin_token_file names another file)\n";
      return 2;
    }
    LOG(INFO) << "hearthd: admin token " << (created ? "created in " : "read from ") << token_file;
  }
  // The token moves into the gate, whose check is later installed on the admin server for the
  // first frame of its clients.
  AdminGate admin_gate(std::move(admin_token), token_file);
  std::string err;
  kyv::PostgresStorage* pg = nullptr;
  std::unique_ptr<Datastore> db = OpenDatastore(&pg, &err);
  if (!db) {
    std::cerr << "hearthd: cannot open the datastore: " << err << "\n";
    return 2;
  }
  // The global lets other code reach the datastore without a parameter. It is cleared at the end
  // of main, before db is destroyed.
  Datastore::g_db_ = db.get();

  boost::asio::io_context io;
  // The object client, the PostgreSQL storage and the task queue all use this one io_context, so
  // their work runs on the single thread that calls io.run.
  db->AttachObjectClient(&io);
  if (pg != nullptr) {
    pg->AttachIo(&io);
    // Fencing is switched off only by the test flag. The leader lease below follows the same flag.
    pg->set_fencing(!FLAGS_cluster_no_fencing_test_only);
    if (FLAGS_cluster_no_fencing_test_only) {
      LOG(WARNING) << "--cluster_no_fencing_test_only: a deposed leader may write beside the "
                      "new one";
    }
  }
  TaskQueue taskq(io);

  // The cluster record is seeded before any worker is created, so every worker starts with one
  // present.
  if (BootstrapCluster(db.get()) != SYSERR_SUCCESS) {
    std::cerr << "hearthd: cannot write the controller cluster record\n";
    return 2;
  }
  // On a shared datastore, other hosts' commits reach this host's caches.
  std::unique_ptr<kyv::PostgresChangeFeed> feed;
  std::unique_ptr<ClusterMirror> mirror;
  if (pg != nullptr) {
    feed = std::make_unique<kyv::PostgresChangeFeed>(db.get(), pg, &io);
    if (!feed->Start(&err)) {
      std::cerr << "hearthd: cannot follow the datastore's changes: " << err << "\n";
      return 2;
    }
    // After the feed started: what it does not deliver, the mirror reads now.
    mirror = std::make_unique<ClusterMirror>(db.get(), &io);
  }

  // In a cluster (a PostgreSQL datastore) the connector runs on the leader only: it is created
  // when this host wins the leader lock.
  std::vector<std::unique_ptr<ControllerServiceInterface>> workers;
  CorvelWorker* corvel = nullptr;
  bool connector_wanted = false;
  // Services are created in flag order. An unknown name stops the host with 2, while a service for
  // which the factory returns null is skipped without a message.
  for (const auto& name : SplitList(FLAGS_services)) {
    auto id = ControllerServiceInterface::service_id(name);
    if (id == ControllerServiceInterface::kCONTROLLER_SVC_UNKNOWN) {
      std::cerr << "hearthd: unknown service '" << name << "'\n";
      return 2;
    }
    // On PostgreSQL the connector is only noted here. The elected callback creates it if this host
    // wins the lock.
    if (id == ControllerServiceInterface::kCONTROLLER_SVC_CORVEL && pg != nullptr) {
      connector_wanted = true;
      continue;
    }
    auto* w = ControllerServiceInterface::CreateInstance(id, io, &taskq, db.get(), "127.0.0.1");
    if (w == nullptr) continue;
    // On SQLite or memory the connector exists from the start. It is kept as corvel for the admin
    // port, the configuration service and the lost-lock path.
    if (id == ControllerServiceInterface::kCONTROLLER_SVC_CORVEL) corvel = static_cast<CorvelWorker*>(w);
    workers.emplace_back(w);
  }

  // Every answer of the admin port leaves without credentials.
  TcpRpcReqProcessor admin_processor;
  std::vector<std::unique_ptr<ScrubbingService>> admin_services;
  // Each service is wrapped in a ScrubbingService owned by admin_services. The wrappers must live
  // as long as admin_processor keeps their raw pointers.
  auto serve = [&](google::protobuf::Service* service) {
    admin_services.push_back(std::make_unique<ScrubbingService>(service));
    admin_processor.register_service(admin_services.back().get());
  };
  // Needs corvel to be non-null. It is only called right after corvel has been checked or set.
  auto serve_connector = [&] {
    serve(corvel->service());
    serve(corvel->cli_service());
  };
  if (corvel != nullptr) serve_connector();
  TcpServer admin(io, static_cast<uint16_t>(FLAGS_admin_port), &admin_processor, "127.0.0.1");
  admin.set_first_frame_check(admin_gate.AsCheck());
  if (!admin.start_server(nullptr)) {
    std::cerr << "hearthd: cannot listen on admin port " << FLAGS_admin_port << "\n";
    return 2;
  }

  int exit_code = 0;
  std::unique_ptr<ClusterCloudForwarder> cloud_forwarder;
  std::unique_ptr<kyv::PostgresLeaderLock> leader_lock;
  if (pg != nullptr) {
    // A PostgreSQL host starts as a follower and reports 0 on both gauges until the lock elects
    // it.
    FLAGS_role = "follower";
    kyv::Telemetry& t = kyv::Telemetry::Get();
    t.Declare("kyv_cluster_leader", kyv::Telemetry::Kind::kGauge,
              "1 while this host leads the controller cluster, 0 while it follows");
    t.Declare("kyv_cluster_epoch", kyv::Telemetry::Kind::kGauge,
              "The cluster epoch this host leads under (0 while it follows)");
    t.Set("kyv_cluster_leader", {}, 0);
    t.Set("kyv_cluster_epoch", {}, 0);
    kyv::PostgresLeaderLock::Callbacks on;
    // Captures by reference. corvel, workers, cloud_forwarder and the servers are locals of main,
    // which remain alive until io.run returns.
    on.elected = [&](int64_t epoch) {
      // Every commit of this host from now on is fenced by the epoch it leads under.
      pg->set_leader_epoch(epoch);
      kyv::Telemetry::Get().Set("kyv_cluster_leader", {}, 1);
      kyv::Telemetry::Get().Set("kyv_cluster_epoch", {}, static_cast<double>(epoch));
      FLAGS_role = ControllerServiceInterface::kDefaultRole;
      LOG(INFO) << "hearthd: this host leads the controller cluster (epoch " << epoch << ")";
      // When --services leaves out the connector, a leader only updates its role, epoch and
      // gauges.
      if (!connector_wanted) return;
      auto* w = ControllerServiceInterface::CreateInstance(
          ControllerServiceInterface::kCONTROLLER_SVC_CORVEL, io, &taskq, db.get(), "127.0.0.1");
      if (w == nullptr) return;
      corvel = static_cast<CorvelWorker*>(w);
      workers.emplace_back(w);
      serve_connector();
      // The forwarder exists only on a leader that runs the connector, and it is the first thing
      // dropped when leadership ends.
      cloud_forwarder =
          std::make_unique<ClusterCloudForwarder>(db.get(), FLAGS_cloud_validate_timeout);
    };
    // Nothing of this host may write as the leader once the lock is gone: the connector goes
    // first, then the host stops, so that a restart rejoins as a follower.
    on.lost = [&] {
      // The fenced callback also calls this, so once exit_code is 3 any later call does nothing.
      if (exit_code == 3) return;  // already stopping
      FLAGS_role = "follower";
      kyv::Telemetry::Get().Set("kyv_cluster_leader", {}, 0);
      kyv::Telemetry::Get().Set("kyv_cluster_epoch", {}, 0);
      LOG(ERROR) << "hearthd: lost the controller cluster's leader lock; stopping";
      cloud_forwarder.reset();
      // Only the connector is terminated and erased. The loop breaks at once because erase
      // invalidates the iterator. The other workers stay until workers.clear() after io.run.
      for (auto it = workers.begin(); it != workers.end(); ++it) {
        if (it->get() != corvel) continue;
        (*it)->Terminate();
        workers.erase(it);
        break;
      }
      corvel = nullptr;
      // main returns 3 in this case, unlike 0 after a signal and 2 on a start-up error.
      exit_code = 3;
      admin.stop();
      io.stop();
    };
    // A host whose datastore connection is down (reconnecting) could not start a connector.
    on.may_lead = [pg] { return pg->connected(); };
    // A commit refused under a newer epoch: another host leads; stop as on a lost lock.
    auto lost = on.lost;
    pg->set_on_fenced([lost](int64_t current) {
      LOG(ERROR) << "hearthd: another host leads the controller cluster (epoch " << current
                 << ")";
      lost();
    });
    // The holder name carries the admin port and the pid. It is built after the admin server
    // started, so a port chosen through --admin_port=0 appears in it.
    leader_lock = std::make_unique<kyv::PostgresLeaderLock>(
        pg->options(), pg->names().leader_lock,
        "hearthd admin_port=" + std::to_string(admin.port()) + " pid=" + std::to_string(getpid()),
        &io, std::move(on),
        kyv::PgClusterTimes::For(std::chrono::seconds(FLAGS_cluster_failover_s)));
    // The lease is switched off together with fencing, only in test mode, so that a silent leader
    // keeps leading as the flag describes.
    leader_lock->set_lease(!FLAGS_cluster_no_fencing_test_only);
    leader_lock->Start();
  }

  ConfigServiceImpl::Options config_options;
  // These lambdas hold a reference to corvel, not its current value. They see the connector appear
  // on election and disappear when the lock is lost.
  config_options.link_up = [&corvel] { return corvel != nullptr && corvel->link_up(); };
  config_options.connector = [&corvel] { return corvel != nullptr; };
  config_options.validate_timeout_sec = FLAGS_cloud_validate_timeout;
  config_options.role = [] {
    // Reports "leader" when the service layer says so. Otherwise it reports the current
    // FLAGS_role, which the lock callbacks switch between "follower" and the default role.
    return ControllerServiceInterface::is_controller_leader() ? std::string("leader") : FLAGS_role;
  };
  if (leader_lock != nullptr) {
    // Only a PostgreSQL host has a leader lock; on other hosts cluster_leader stays unset.
    config_options.cluster_leader = [&leader_lock] { return leader_lock->LeaderName(); };
  }
  ConfigServiceImpl config(db.get(), std::move(config_options));
  serve(&config);
  // The SE resource manager's stand-in drives SE VMs for the CLI (and the HTTP API).
  SeRoadService* se_road = nullptr;
  // Every resource manager with a road is served on the admin port. se_road keeps the last one
  // found, for the HTTP API.
  for (auto& w : workers) {
    auto* res_mgr = dynamic_cast<SeResMgrWorker*>(w.get());
    if (res_mgr != nullptr && res_mgr->road() != nullptr) {
      serve(res_mgr->road());
      se_road = res_mgr->road();
    }
  }

  // The HTTP API serves the same configuration service as the admin port.
  std::unique_ptr<kyv::http::HttpApi> http_api = kyv::http::StartHttpApiFromFlags(
      io, {&config, db.get(), [pg] { return pg == nullptr || pg->connected(); }, se_road}, &err);
  if (http_api == nullptr) {
    std::cerr << "hearthd: HTTP API: " << err << "\n";
    return 2;
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A signal terminates every worker and stops both servers and io, so io.run returns with
  // exit_code still 0. The leader lock is only released by the reset after the loop.
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    LOG(INFO) << "hearthd: signal " << signo << ", stopping";
    for (auto& w : workers) w->Terminate();
    admin.stop();
    http_api->Stop();
    io.stop();
  });

  // These lines are printed only after both servers listen. The ready line comes last, and endl
  // flushes it, so a reader of standard output sees it at once.
  std::cout << "hearthd http_port=" << http_api->port() << std::endl;
  std::cout << "hearthd ready admin_port=" << admin.port() << " admin_token_file=" << token_file
            << std::endl;
  // Created just before io.run so that its ticks measure the running loop. It reports once io.run
  // has returned.
  LoopStallMeter stalls(io);
  io.run();
  stalls.Report();
  // Teardown after the loop runs in this order: the forwarder, the workers, the leader lock, the
  // feed and the mirror. The global pointer is then cleared before db goes out of scope.
  cloud_forwarder.reset();
  workers.clear();
  leader_lock.reset();
  feed.reset();
  mirror.reset();
  Datastore::g_db_ = nullptr;
  return exit_code;
}
