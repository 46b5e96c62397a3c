// The PostgreSQL backend: commits interrupted by a lost connection, reconnection, the schema
// version, and passwords kept out of connection strings and messages.
#include "platform/datastore/postgres_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/datastore/datastore_testing.h"
#include "platform/datastore/transaction.h"

namespace kyv {
namespace {

using testing::PgTestExec;
using testing::PgTestSchema;

WriteOp Put(const std::string& key, const std::string& rt) {
  StoredObject o;
  o.rt_type = "DsWidgetRuntime";
  o.rt_bytes = rt;
  o.write_time = 5;
  o.managed_object_id = "mor-" + key;
  return WriteOp{WriteOp::kPut, "w", key, o};
}

std::string RtOf(Storage* s, const std::string& key) {
  StoredObject o;
  Syserr rc = s->Get("w", key, &o);
  return rc == SYSERR_SUCCESS ? o.rt_bytes : rc == SYSERR_DB_OBJ_NOT_FOUND ? "<absent>" : "<error>";
}

void Terminate(int pid) {
  std::string err;
  ASSERT_TRUE(PgTestExec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")", &err)) << err;
}

class PostgresStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
    std::string err;
    storage_ = PostgresStorage::Open(schema_.Options(), &err);
    ASSERT_NE(storage_, nullptr) << err;
  }
  PgTestSchema schema_;
  std::unique_ptr<PostgresStorage> storage_;
};

TEST_F(PostgresStorageTest, CommitCutByALostConnectionLeavesNothingHalfWritten) {
  ASSERT_EQ(storage_->Apply({Put("a", "a1"), Put("b", "b1")}), SYSERR_SUCCESS);
  // The connection is killed from outside after each statement of the transaction in turn
  // (after the removal of the old objects, the insert, the ordering lock, the change log), or
  // the batch is failed
  // from inside without losing the connection.
  struct Case {
    int after;
    bool kill;
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.after) + (c.kill ? " killed" : " failed"));
    const int pid = storage_->backend_pid();
    storage_->set_write_hook([&](int done) {
      if (done != c.after) return true;
      if (c.kill) Terminate(pid);
      return !c.kill ? false : true;
    });
    WriteOp del{WriteOp::kDelete, "w", "b", {}};
    EXPECT_EQ(storage_->Apply({Put("a", "a2"), del, Put("c", "c2")}), SYSERR_DB_TXN_FAILURE);
    storage_->set_write_hook(nullptr);

    // Another host sees the state before the batch, and so does this one once reconnected.
    std::string err;
    std::unique_ptr<PostgresStorage> other = PostgresStorage::Open(schema_.Options(), &err);
    ASSERT_NE(other, nullptr) << err;
    for (Storage* s : {static_cast<Storage*>(other.get()), static_cast<Storage*>(storage_.get())}) {
      EXPECT_EQ(RtOf(s, "a"), "a1");
      EXPECT_EQ(RtOf(s, "b"), "b1");
      EXPECT_EQ(RtOf(s, "c"), "<absent>");
    }
    std::string key;
    EXPECT_EQ(other->LookupManagedObjectId("w", "mor-c", &key), SYSERR_DB_OBJ_NOT_FOUND);
  }
  // And the next commit goes through.
  ASSERT_EQ(storage_->Apply({Put("c", "c3")}), SYSERR_SUCCESS);
  EXPECT_EQ(RtOf(storage_.get(), "c"), "c3");
}

TEST_F(PostgresStorageTest, ConnectionLostWhileIdleIsReopenedForReadsAndCommits) {
  ASSERT_EQ(storage_->Apply({Put("a", "a1")}), SYSERR_SUCCESS);
  Terminate(storage_->backend_pid());
  EXPECT_EQ(RtOf(storage_.get(), "a"), "a1");
  Terminate(storage_->backend_pid());
  ASSERT_EQ(storage_->Apply({Put("a", "a2")}), SYSERR_SUCCESS);
  EXPECT_EQ(RtOf(storage_.get(), "a"), "a2");
}

// True once a session of the test server whose application_name is `name` waits on a lock
// (polled, at most 5 s).
bool WaitsOnALock(const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    std::string ignored;
    if (PgTestExec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE"
                   " application_name = '" +
                       name +
                       "' AND wait_event_type = 'Lock') THEN"
                       " RAISE EXCEPTION 'not waiting'; END IF; END $$",
                   &ignored)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Two hosts write one key at the same moment: the second waits for the first's commit, then
// succeeds too (no unique violation), whether the key is new or stored, and the last one wins.
TEST_F(PostgresStorageTest, HostsWritingOneKeyAtOnceBothSucceed) {
  PgConnectOptions o = schema_.Options();
  const std::string second_name = "second-host-" + schema_.name();
  o.extra.emplace_back("application_name", second_name);
  std::string err;
  std::unique_ptr<PostgresStorage> second = PostgresStorage::Open(o, &err);
  ASSERT_NE(second, nullptr) << err;
  for (const char* key : {"new", "stored"}) {
    SCOPED_TRACE(key);
    if (std::string(key) == "stored") {
      ASSERT_EQ(storage_->Apply({Put(key, "old")}), SYSERR_SUCCESS);
    }
    std::future<Syserr> other;
    bool waited = false;
    storage_->set_write_hook([&](int done) {
      if (done != 2) return true;
      // The first host has written the key and not committed: the second one writes it now.
      other = std::async(std::launch::async, [&] { return second->Apply({Put(key, "second")}); });
      waited = WaitsOnALock(second_name);
      return true;
    });
    EXPECT_EQ(storage_->Apply({Put(key, "first")}), SYSERR_SUCCESS);
    storage_->set_write_hook(nullptr);
    EXPECT_TRUE(waited);
    EXPECT_EQ(other.get(), SYSERR_SUCCESS);
    EXPECT_EQ(RtOf(storage_.get(), key), "second");
  }
}

// Records the names of the halves that the last commit told of.
class LastChange : public DbCommitListener {
 public:
  void OnCommit(const std::vector<DbChange>& changes) override {
    for (const DbChange& c : changes) {
      cfg = c.cfg ? static_cast<const DsWidget*>(c.cfg)->name() : "";
      rt = c.runtime ? static_cast<const DsWidgetRuntime*>(c.runtime)->name() : "";
    }
  }
  std::string cfg, rt;
};

// Two hosts write the two halves of one object, each having read it before the other's commit:
// both halves land, in either order of the commits, and the index value is the one of the half
// that carries it (the runtime's). The later committer's listeners are told what is stored, not
// the other half as it had read it.
TEST_F(PostgresStorageTest, HostsWritingTheTwoHalvesOfOneObjectAtOnceBothLand) {
  std::string err;
  auto open = [&] {
    std::unique_ptr<PostgresStorage> s = PostgresStorage::Open(schema_.Options(), &err);
    EXPECT_NE(s, nullptr) << err;
    return std::make_unique<Datastore>(std::move(s));
  };
  std::unique_ptr<Datastore> a = open(), b = open();
  LastChange seen_a, seen_b;
  a->AddCommitListener(&seen_a);
  b->AddCommitListener(&seen_b);
  for (bool config_first : {true, false}) {
    SCOPED_TRACE(config_first ? "configuration committed first" : "runtime committed first");
    const DbIndex index("widget", config_first ? "x1" : "x2");
    DsWidget cfg;
    cfg.set_name("cfg-0");
    cfg.set_managed_object_id("mor-cfg");
    DsWidgetRuntime rt = testing::Widget(index.key(), "mor-0", "rt-0");
    Transaction* setup = new Transaction(a.get());
    setup->db_view()->DbUpdate(index, &cfg, &rt);
    ASSERT_EQ(setup->Commit(), SYSERR_SUCCESS);

    // Each host changes one half; each reads the other half as stored before either commits.
    cfg.set_name("cfg-A");
    rt.set_name("rt-B");
    rt.set_managed_object_id("mor-B-" + index.key());
    Transaction* ta = new Transaction(a.get());
    Transaction* tb = new Transaction(b.get());
    ASSERT_EQ(ta->db_view()->DbUpdate(index, &cfg, nullptr), SYSERR_SUCCESS);
    ASSERT_EQ(tb->db_view()->DbUpdate(index, nullptr, &rt), SYSERR_SUCCESS);
    if (config_first) {
      ASSERT_EQ(ta->Commit(), SYSERR_SUCCESS);
      ASSERT_EQ(tb->Commit(), SYSERR_SUCCESS);
    } else {
      ASSERT_EQ(tb->Commit(), SYSERR_SUCCESS);
      ASSERT_EQ(ta->Commit(), SYSERR_SUCCESS);
    }
    const LastChange& later = config_first ? seen_b : seen_a;
    EXPECT_EQ(later.cfg, "cfg-A");
    EXPECT_EQ(later.rt, "rt-B");
    std::unique_ptr<google::protobuf::Message> got_cfg, got_rt;
    ASSERT_EQ(a->Read(index, &got_cfg, &got_rt), SYSERR_SUCCESS);
    ASSERT_NE(got_cfg, nullptr);
    ASSERT_NE(got_rt, nullptr);
    EXPECT_EQ(static_cast<DsWidget*>(got_cfg.get())->name(), "cfg-A");
    EXPECT_EQ(static_cast<DsWidgetRuntime*>(got_rt.get())->name(), "rt-B");
    std::string key;
    EXPECT_EQ(a->GetPkFromSecIdx("widget", "managed_object_id", "mor-B-" + index.key(), &key),
              SYSERR_SUCCESS);
    EXPECT_EQ(key, index.key());
  }
  a->RemoveCommitListener(&seen_a);
  b->RemoveCommitListener(&seen_b);
}

TEST_F(PostgresStorageTest, NewerSchemaVersionIsRefused) {
  std::string err;
  ASSERT_TRUE(PgTestExec(
      "UPDATE " + schema_.name() + ".kyv_meta SET value = 99 WHERE name = 'schema_version'", &err))
      << err;
  EXPECT_EQ(PostgresStorage::Open(schema_.Options(), &err), nullptr);
  EXPECT_NE(err.find("schema version 99 is newer"), std::string::npos) << err;
}

TEST_F(PostgresStorageTest, SearchPathWithoutASchemaIsRefused) {
  PgConnectOptions o = schema_.Options();
  o.extra.back().second = "-c search_path=no_such_schema_here";
  std::string err;
  EXPECT_EQ(PostgresStorage::Open(o, &err), nullptr);
  EXPECT_NE(err.find("names no existing schema"), std::string::npos) << err;
}

TEST_F(PostgresStorageTest, GivenPasswordIsUsedAndNeverRepeated) {
  // An explicit password wins over the password file named in the test server's DSN.
  PgConnectOptions o = schema_.Options();
  o.password = "not-the-Secret-1234";
  std::string err;
  EXPECT_EQ(PostgresStorage::Open(o, &err), nullptr);
  EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("not-the-Secret-1234"), std::string::npos) << err;
}

TEST(PgConninfoTest, PasswordsInConnectionStringsAreRefusedWithoutEchoingThem) {
  struct Case {
    const char* conninfo;
    bool ok;
    const char* message;
  } cases[] = {
      {"postgresql://kyv@127.0.0.1:5432/db", true, ""},
      {"host=127.0.0.1 port=5432 user=kyv dbname=db", true, ""},
      {"postgresql://kyv:S3cretPw@127.0.0.1/db", false, "holds a password"},
      {"host=127.0.0.1 password=S3cretPw", false, "holds a password"},
      {"postgresql://127.0.0.1/db?password=S3cretPw", false, "holds a password"},
      {"host=127.0.0.1 nonsense=S3cretPw", false, "cannot parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::string err;
    EXPECT_EQ(PgCheckConninfo(c.conninfo, &err), c.ok);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("S3cretPw"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kyv
