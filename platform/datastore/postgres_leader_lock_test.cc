// Leadership through the advisory lock: one leader at a time under an epoch that rises with
// each election, a lost session noticed at once, a silent one within the lease, and commits of a
// deposed leader fenced.
#include "platform/datastore/postgres_leader_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/datastore/pg_testing.h"
#include "platform/datastore/postgres_storage.h"

namespace kyv {
namespace {

using testing::PgTestExec;

WriteOp Put(const std::string& key) {
  StoredObject o;
  o.rt_type = "DsWidgetRuntime";
  o.rt_bytes = key;
  return WriteOp{WriteOp::kPut, "w", key, o};
}

class PostgresLeaderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
    std::string err;
    storage_ = PostgresStorage::Open(schema_.Options(), &err);  // makes the tables
    ASSERT_NE(storage_, nullptr) << err;
  }
  std::unique_ptr<PostgresLeaderLock> Make(
      const std::string& holder, const PgConnectOptions& options,
      std::chrono::seconds failover = std::chrono::seconds(10)) {
    PostgresLeaderLock::Callbacks cb;
    cb.elected = [this, holder](int64_t epoch) {
      log_.push_back(holder + " elected " + std::to_string(epoch));
    };
    cb.lost = [this, holder] { log_.push_back(holder + " lost"); };
    return std::make_unique<PostgresLeaderLock>(options,
                                                PgSchemaNames::For(schema_.name()).leader_lock,
                                                holder, &io_, cb, PgClusterTimes::For(failover));
  }
  // Runs the I/O context (answers come on the lock sessions' sockets) until `done` holds.
  bool RunUntil(const std::function<bool()>& done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // One round of `lock` and its answer.
  void Round(PostgresLeaderLock* lock) {
    const uint64_t before = lock->answers();
    lock->Tick();
    EXPECT_TRUE(RunUntil([&] { return lock->answers() != before; }));
  }
  int64_t StoredEpoch() {
    std::string err;
    PgConnPtr c = PgConnect(schema_.Options(), &err);
    PgResult r(PQexecParams(c.get(), "SELECT epoch FROM kyv_leader", 0, nullptr, nullptr, nullptr,
                            nullptr, 1));
    return PQntuples(r.get()) == 1 ? PgInt64(r.get(), 0, 0) : -1;
  }

  testing::PgTestSchema schema_;
  std::unique_ptr<PostgresStorage> storage_;
  boost::asio::io_context io_;
  std::vector<std::string> log_;
};

TEST_F(PostgresLeaderLockTest, OneLeaderAtATimeEachUnderANewEpochAndALostSessionHandsOver) {
  auto a = Make("host-a", schema_.Options());
  auto b = Make("host-b", schema_.Options());
  Round(a.get());
  Round(b.get());
  Round(b.get());
  EXPECT_TRUE(a->leader());
  EXPECT_FALSE(b->leader());
  EXPECT_EQ(b->LeaderName(), "host-a");
  EXPECT_EQ(log_, (std::vector<std::string>{"host-a elected 1"}));

  // The leader's session is ended by the server: the leader learns it from its socket, without
  // waiting for its next round, and the other host takes over on its next round.
  std::string err;
  ASSERT_TRUE(
      PgTestExec("SELECT pg_terminate_backend(" + std::to_string(a->backend_pid()) + ")", &err))
      << err;
  ASSERT_TRUE(RunUntil([&] { return !a->leader(); }));
  EXPECT_EQ(log_.back(), "host-a lost");
  Round(b.get());
  EXPECT_TRUE(b->leader());
  Round(a.get());  // reconnects and competes, and loses
  Round(a.get());
  EXPECT_FALSE(a->leader());
  EXPECT_EQ(a->LeaderName(), "host-b");
  EXPECT_EQ(log_,
            (std::vector<std::string>{"host-a elected 1", "host-a lost", "host-b elected 2"}));
  EXPECT_EQ(StoredEpoch(), 2);

  // A leader that goes away releases the lock with its session (once the server has ended it).
  b.reset();
  EXPECT_TRUE(RunUntil([&] {
    if (!a->leader()) Round(a.get());
    return a->leader();
  }));
  EXPECT_EQ(a->epoch(), 3);
}

// The leader's link goes silent (a proxy stops forwarding; nothing closes): the leader steps
// down within its lease, and the server frees the lock only later, so the other host leads
// after the old one stopped.
TEST_F(PostgresLeaderLockTest, ALeaderWhoseLinkGoesSilentStepsDownBeforeAnotherLeads) {
  testing::PgTestProxy proxy;
  const auto failover = std::chrono::seconds(4);
  auto a = Make("host-a", proxy.Through(schema_.Options()), failover);
  auto b = Make("host-b", schema_.Options(), failover);
  Round(a.get());
  ASSERT_TRUE(a->leader());
  a->Start();
  b->Start();
  proxy.Stall();
  ASSERT_TRUE(RunUntil([&] { return b->leader(); }, 30));
  EXPECT_EQ(log_,
            (std::vector<std::string>{"host-a elected 1", "host-a lost", "host-b elected 2"}));
}

// A commit of the leader holds the epoch row: a host competing meanwhile waits for the commit to
// end before it can lead, and from then on the old leader's commits are refused and not applied.
TEST_F(PostgresLeaderLockTest, CommitsUnderAnOldEpochAreRefusedAndAnElectionWaitsForOneUnderWay) {
  auto a = Make("host-a", schema_.Options());
  Round(a.get());
  ASSERT_TRUE(a->leader());
  storage_->set_leader_epoch(a->epoch());
  std::vector<int64_t> fenced;
  storage_->set_on_fenced([&](int64_t current) { fenced.push_back(current); });

  // Named after the schema: tests running at once share the server's list of sessions.
  const std::string b_name = "host-b-" + schema_.name();
  auto b = Make(b_name, schema_.Options());
  bool b_waited = false;
  storage_->set_write_hook([&](int done) {
    if (done != 2) return true;
    // Mid-commit: a's session ends and b competes. b's election must wait for this commit.
    std::string err;
    EXPECT_TRUE(
        PgTestExec("SELECT pg_terminate_backend(" + std::to_string(a->backend_pid()) + ")", &err));
    b->Tick();
    for (int i = 0; i < 400 && !b_waited; ++i) {
      io_.run_for(std::chrono::milliseconds(5));
      std::string ignored;
      b_waited = PgTestExec(
          "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE"
          " application_name = '" +
              b_name +
              "' AND wait_event_type = 'Lock') THEN"
              " RAISE EXCEPTION 'not waiting'; END IF; END $$",
          &ignored);
    }
    return true;
  });
  EXPECT_EQ(storage_->Apply({Put("during")}), SYSERR_SUCCESS);
  storage_->set_write_hook(nullptr);
  EXPECT_TRUE(b_waited) << "the election did not wait for the leader's commit";
  ASSERT_TRUE(RunUntil([&] { return b->leader(); }));
  EXPECT_EQ(b->epoch(), 2);

  // a still believes it leads under epoch 1: its next commit is refused and not applied.
  EXPECT_EQ(storage_->Apply({Put("after")}), SYSERR_DB_TXN_FAILURE);
  EXPECT_EQ(fenced, (std::vector<int64_t>{2}));
  StoredObject o;
  EXPECT_EQ(storage_->Get("w", "during", &o), SYSERR_SUCCESS);
  EXPECT_EQ(storage_->Get("w", "after", &o), SYSERR_DB_OBJ_NOT_FOUND);

  // With fencing off (the partition test's proof), the same commit lands, recording the stale
  // epoch it claimed beside the current one.
  storage_->set_fencing(false);
  EXPECT_EQ(storage_->Apply({Put("unfenced")}), SYSERR_SUCCESS);
  std::string err;
  PgConnPtr c = PgConnect(schema_.Options(), &err);
  PgResult r(PQexec(c.get(), "SELECT epoch || '/' || cur_epoch FROM kyv_changes ORDER BY seq"));
  ASSERT_EQ(PQntuples(r.get()), 2);
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "1/1");
  EXPECT_STREQ(PQgetvalue(r.get(), 1, 0), "1/2");
}

}  // namespace
}  // namespace kyv
