// The PostgreSQL backend: commits interrupted by a lost connection, reconnection, the schema
// version, and passwords kept out of connection strings and messages.
#include "platform/datastore/postgres_storage.h"

#include <gtest/gtest.h>

#include "platform/datastore/datastore_testing.h"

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

TEST_F(PostgresStorageTest, NewerSchemaVersionIsRefused) {
  std::string err;
  ASSERT_TRUE(PgTestExec("UPDATE " + schema_.name() +
                             ".kyv_meta SET value = 99 WHERE name = 'schema_version'",
                         &err))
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
