// Datastore and Transaction end to end, on every backend.
#include "platform/datastore/datastore.h"

#include <gtest/gtest.h>

#include "platform/common/clock.h"
#include "platform/datastore/datastore_testing.h"
#include "platform/datastore/object_codec.h"
#include "platform/datastore/transaction.h"

namespace {

using google::protobuf::Message;
using kyv::testing::Widget;

const char kTable[] = "dswidget";

// Reads the runtime half of a committed widget; "" name when absent.
std::string CommittedName(Datastore* db, const std::string& key) {
  Message* cfg = nullptr;
  Message* rt = nullptr;
  if (db->GetInternal(kTable, key, &cfg, &rt) != SYSERR_SUCCESS) return "";
  std::unique_ptr<Message> own_cfg(cfg), own_rt(rt);
  EXPECT_EQ(cfg, nullptr);
  return static_cast<DsWidgetRuntime*>(rt)->name();
}

void CommitWidgets(Datastore* db, const std::vector<DsWidgetRuntime>& widgets) {
  Transaction* txn = new Transaction(db);
  for (const DsWidgetRuntime& w : widgets) {
    ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, w.uuid()), nullptr, &w), SYSERR_SUCCESS);
  }
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
}

std::vector<std::string> Keys(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) {
    EXPECT_EQ(p.first, kTable);
    keys.push_back(p.second);
  }
  return keys;
}

class DatastoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    KYV_SKIP_IF_UNAVAILABLE(backend_);
    db_ = backend_.OpenDatastore();
    ASSERT_NE(db_, nullptr);
  }
  kyv::testing::TestBackend backend_{GetParam()};
  std::unique_ptr<Datastore> db_;
};

TEST_P(DatastoreTest, CommitStoresWritesAndAbortDropsThem) {
  Transaction* txn = new Transaction(db_.get());
  EXPECT_EQ(Transaction::transaction_, txn);
  DsWidgetRuntime a = Widget("a", "", "first");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, &a), SYSERR_SUCCESS);
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "b"), nullptr, &a), SYSERR_SUCCESS);
  EXPECT_EQ(CommittedName(db_.get(), "a"), "");  // nothing before the commit
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(Transaction::transaction_, nullptr);
  EXPECT_EQ(CommittedName(db_.get(), "a"), "first");
  EXPECT_EQ(CommittedName(db_.get(), "b"), "first");

  txn = new Transaction(db_.get());
  DsWidgetRuntime changed = Widget("a", "", "second");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, &changed), SYSERR_SUCCESS);
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "b"), nullptr, nullptr, true), SYSERR_SUCCESS);
  EXPECT_EQ(txn->Abort(false), SYSERR_SUCCESS);
  EXPECT_EQ(CommittedName(db_.get(), "a"), "first");
  EXPECT_EQ(CommittedName(db_.get(), "b"), "first");

  std::set<std::string> keys;
  ASSERT_EQ(db_->GetKeys(kTable, &keys), SYSERR_SUCCESS);
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
}

TEST_P(DatastoreTest, GetAllListsKeysWrittenStrictlyBeforeTimestamp) {
  kyv::ScopedFakeClock clock;
  const int64_t t0 = kyv::GetClock().NowSeconds();
  CommitWidgets(db_.get(), {Widget("a"), Widget("c")});
  clock->Advance(std::chrono::seconds(5));
  CommitWidgets(db_.get(), {Widget("b")});
  clock->Advance(std::chrono::seconds(5));
  CommitWidgets(db_.get(), {Widget("a")});  // a rewritten at t0 + 10

  struct Case {
    int64_t ts;
    std::vector<std::string> keys;
  } cases[] = {
      {0, {"a", "b", "c"}},       {t0, {}}, {t0 + 1, {"c"}}, {t0 + 5, {"c"}}, {t0 + 6, {"b", "c"}},
      {t0 + 11, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    std::vector<std::pair<std::string, std::string>> pairs{{"stale", "entry"}};
    ASSERT_EQ(db_->GetAll(kTable, &pairs, c.ts), SYSERR_SUCCESS);
    EXPECT_EQ(Keys(pairs), c.keys);
  }
}

TEST_P(DatastoreTest, SecondaryIndexFollowsUpdatesAndDeletes) {
  CommitWidgets(db_.get(), {Widget("vm-1-cloud", "vm-1"), Widget("vm-2-cloud", "vm-2")});
  std::string key;
  ASSERT_EQ(db_->GetPkFromSecIdx(kTable, "managed_object_id", "vm-1", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "vm-1-cloud");
  EXPECT_EQ(db_->GetPkFromSecIdx(kTable, "name", "vm-1", &key), SYSERR_INVALID_ARG);

  // The MOR of an object changes: the old value no longer finds it.
  Transaction* txn = new Transaction(db_.get());
  DbView* view = txn->db_view();
  DbIndex idx(kTable, "vm-1-cloud");
  ASSERT_EQ(view->CacheSubTree(idx, {}, DIRECTION_DOWN, "w"), 0);
  auto* rt = static_cast<DsWidgetRuntime*>(view->GetObject(idx)->obj_runtime());
  rt->set_managed_object_id("vm-7");
  ASSERT_EQ(view->DbUpdate(idx, nullptr, rt), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(db_->GetPkFromSecIdx(kTable, "managed_object_id", "vm-1", &key),
            SYSERR_DB_OBJ_NOT_FOUND);
  ASSERT_EQ(db_->GetPkFromSecIdx(kTable, "managed_object_id", "vm-7", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "vm-1-cloud");

  txn = new Transaction(db_.get());
  ASSERT_EQ(txn->db_view()->DbUpdate(idx, nullptr, nullptr, true), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(db_->GetPkFromSecIdx(kTable, "managed_object_id", "vm-7", &key),
            SYSERR_DB_OBJ_NOT_FOUND);
  ASSERT_EQ(db_->GetPkFromSecIdx(kTable, "managed_object_id", "vm-2", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "vm-2-cloud");

  // An object without a runtime half is indexed from its configuration half.
  DsWidget cfg;
  cfg.set_uuid("cfg-only");
  cfg.set_managed_object_id("host-3");
  txn = new Transaction(db_.get());
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex("cfgtable", "cfg-only"), &cfg, nullptr),
            SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  ASSERT_EQ(db_->GetPkFromSecIdx("cfgtable", "managed_object_id", "host-3", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "cfg-only");
}

TEST_P(DatastoreTest, UnreadableStoredDataIsAnErrorNotACrash) {
  std::string valid;
  Widget("x").SerializeToString(&valid);
  struct Case {
    const char* what;
    const char* cfg_type;
    std::string cfg_bytes;
    const char* rt_type;
    std::string rt_bytes;
  } cases[] = {
      {"garbage runtime bytes", "", "", "DsWidgetRuntime", "\xff\xff\xff"},
      {"truncated runtime bytes", "", "", "DsWidgetRuntime", valid.substr(0, valid.size() - 1)},
      {"unknown runtime type", "", "", "NoSuchRecordRuntime", valid},
      {"garbage configuration bytes", "DsWidget",
       "\x0a\x05"
       "ab",
       "DsWidgetRuntime", valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kyv::StoredObject bad;
    bad.cfg_type = c.cfg_type;
    bad.cfg_bytes = c.cfg_bytes;
    bad.rt_type = c.rt_type;
    bad.rt_bytes = c.rt_bytes;
    ASSERT_EQ(db_->storage()->Apply({kyv::WriteOp{kyv::WriteOp::kPut, kTable, "bad", bad}}),
              SYSERR_SUCCESS);

    Message* cfg = reinterpret_cast<Message*>(1);
    Message* rt = reinterpret_cast<Message*>(1);
    EXPECT_EQ(db_->GetInternal(kTable, "bad", &cfg, &rt), SYSERR_DB_PARSE_ERROR);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(rt, nullptr);

    Transaction* txn = new Transaction(db_.get());
    DbView* view = txn->db_view();
    EXPECT_EQ(view->GetObjectFromDb(DbIndex(kTable, "bad"), &cfg, &rt), SYSERR_DB_PARSE_ERROR);
    EXPECT_EQ(view->CacheSubTree(DbIndex(kTable, "bad"), {}, DIRECTION_DOWN, "w"), 1);
    // A write that keeps a half would need the unreadable object: refused, nothing recorded.
    DsWidgetRuntime w = Widget("bad");
    EXPECT_EQ(view->DbUpdate(DbIndex(kTable, "bad"), nullptr, &w), SYSERR_DB_PARSE_ERROR);
    EXPECT_FALSE(view->has_changes());
    std::vector<DbIndex> all;
    ASSERT_EQ(view->GetAllObjects(kTable, &all), SYSERR_SUCCESS);
    EXPECT_EQ(all.size(), 1u);  // still listed, so callers can find and remove it
    txn->Abort(false);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatastoreTest, ::testing::ValuesIn(kyv::testing::AllBackends()));

// Records what commit listeners are told.
class RecordingListener : public DbCommitListener {
 public:
  void OnCommit(const std::vector<DbChange>& changes) override {
    std::vector<std::string> seen;
    for (const DbChange& c : changes) seen.push_back((c.deleted ? "-" : "+") + c.index.key());
    commits.push_back(seen);
  }
  std::vector<std::vector<std::string>> commits;
};

TEST(DatastoreCommitTest, FailedCommitStoresNothingAndTellsNoListener) {
  auto wrapped =
      std::make_unique<kyv::testing::WrappedStorage>(std::make_unique<kyv::MemoryStorage>());
  kyv::testing::WrappedStorage* storage = wrapped.get();
  Datastore db(std::move(wrapped));
  RecordingListener listener;
  db.AddCommitListener(&listener);
  CommitWidgets(&db, {Widget("a", "", "kept"), Widget("b", "", "kept")});

  Transaction* txn = new Transaction(&db);
  DsWidgetRuntime a = Widget("a", "", "lost");
  DsWidgetRuntime c = Widget("c", "", "lost");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, &a), SYSERR_SUCCESS);
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "c"), nullptr, &c), SYSERR_SUCCESS);
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "b"), nullptr, nullptr, true), SYSERR_SUCCESS);
  storage->fail_apply = true;
  EXPECT_EQ(txn->Commit(false), SYSERR_DB_TXN_FAILURE);  // and the transaction is freed

  EXPECT_EQ(CommittedName(&db, "a"), "kept");
  EXPECT_EQ(CommittedName(&db, "b"), "kept");
  EXPECT_EQ(CommittedName(&db, "c"), "");
  EXPECT_EQ(listener.commits, (std::vector<std::vector<std::string>>{{"+a", "+b"}}));
  db.RemoveCommitListener(&listener);
}

TEST(DatastoreCommitTest, TransactionWithoutDatastoreFailsCleanly) {
  ASSERT_EQ(Datastore::g_db_, nullptr);
  Transaction* txn = new Transaction();
  Message* cfg = nullptr;
  Message* rt = nullptr;
  EXPECT_EQ(txn->db_view()->GetObjectFromDb(DbIndex(kTable, "a"), &cfg, &rt),
            SYSERR_DB_NOT_INITIALIZED);
  DsWidgetRuntime w = Widget("a");
  EXPECT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, &w), SYSERR_DB_NOT_INITIALIZED);
  EXPECT_EQ(txn->Commit(false), SYSERR_SUCCESS);  // nothing was recorded

  // The process-wide datastore is what the default constructor uses.
  std::unique_ptr<Datastore> db = Datastore::InMemory();
  Datastore::g_db_ = db.get();
  txn = new Transaction();
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, &w), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(CommittedName(db.get(), "a"), "name-a");
  db.reset();
  EXPECT_EQ(Datastore::g_db_, nullptr);
}

// Committed objects are kept decoded for their next read, within a byte budget; these are the
// ways a kept object could go stale or carry a change that was never committed.
TEST(DatastoreKeptTest, KeptObjectsAreAlwaysWhatIsStored) {
  std::unique_ptr<Datastore> db = Datastore::InMemory();
  ASSERT_TRUE(db->KeepsCommitted());
  db->set_keep_budget_bytes(64 * 1024);
  // Two of these fit the budget, three do not.
  const std::string big(db->keep_budget_bytes() / 3, 'x');
  auto commit_big = [&](const std::string& name) {
    CommitWidgets(db.get(), {Widget("a", "", name)});  // stored first, if it was not
    CommitWidgets(db.get(), {Widget("a", "", name + big)});
    ASSERT_EQ(db->kept_count(), 1u);
  };
  // The committed name, with the large filler shown as "+big" (short failure messages).
  auto name = [&](const std::string& key = "a") {
    std::string n = CommittedName(db.get(), key);
    return n.size() >= big.size() ? n.substr(0, n.size() - big.size()) + "+big" : n;
  };

  // Only objects written back over a stored one are kept (a created one is seldom read again
  // soon); a kept object's first reader takes it; the next reads it from storage.
  CommitWidgets(db.get(), {Widget("a", "", "v0"), Widget("b"), Widget("c"), Widget("d"),
                           Widget("e"), Widget("huge")});
  EXPECT_EQ(db->kept_count(), 0u);
  commit_big("v1");
  EXPECT_EQ(name(), "v1+big");
  EXPECT_EQ(db->kept_count(), 0u);
  EXPECT_EQ(name(), "v1+big");  // from storage now

  // The budget: the oldest goes first, and an object larger than the budget is never kept.
  CommitWidgets(db.get(), {Widget("b", "", "b" + big)});
  CommitWidgets(db.get(), {Widget("c", "", "c" + big)});
  CommitWidgets(db.get(), {Widget("d", "", "d" + big)});
  EXPECT_EQ(db->kept_count(), 2u);
  EXPECT_EQ(name("b"), "b+big");
  EXPECT_EQ(name("d"), "d+big");
  EXPECT_EQ(name("c"), "c+big");
  CommitWidgets(db.get(), {Widget("huge", "", std::string(db->keep_budget_bytes(), 'y'))});
  EXPECT_EQ(db->kept_count(), 0u);
  // Taken, kept again and taken over and over: the budget's books stay balanced.
  for (int i = 0; i < 5000; ++i) CommitWidgets(db.get(), {Widget("e", "", std::to_string(i))});
  CommitWidgets(db.get(), {Widget("b", "", "b" + big)});
  CommitWidgets(db.get(), {Widget("c", "", "c" + big)});
  EXPECT_EQ(db->kept_count(), 3u);  // e and both large ones
  EXPECT_LT(db->kept_bytes(), 2 * big.size() + 100);
  // Overwritten without being read.
  for (const char* key : {"b", "c", "e"}) EXPECT_NE(name(key), "");
  EXPECT_EQ(db->kept_bytes(), 0u);
  commit_big("v2");
  CommitWidgets(db.get(), {Widget("a", "", "small again")});
  EXPECT_EQ(name(), "small again");

  // Deleted without being read.
  commit_big("v3");
  Transaction* txn = new Transaction(db.get());
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, nullptr, true), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(name(), "");

  // Read into a transaction, changed in place and aborted: the change is not kept.
  commit_big("v4");
  txn = new Transaction(db.get());
  Message* cfg = nullptr;
  Message* rt = nullptr;
  ASSERT_EQ(txn->db_view()->GetObjectFromDb(DbIndex(kTable, "a"), &cfg, &rt), SYSERR_SUCCESS);
  auto* obj = new SvcObject(false);
  obj->set_obj(cfg, rt);
  txn->db_view()->add_to_tracked_object_list(obj);
  auto* tracked = static_cast<DsWidgetRuntime*>(txn->db_view()->GetObject(DbIndex(kTable, "a"))
                                                    ->obj_runtime());
  tracked->set_name("aborted");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "a"), nullptr, tracked), SYSERR_SUCCESS);
  txn->Abort(false);
  EXPECT_EQ(name(), "v4+big");

  // Changed by another host (external changes), or changes missed: nothing kept survives.
  for (bool missed : {false, true}) {
    SCOPED_TRACE(missed ? "changes missed" : "external change");
    commit_big("v5");
    kyv::WriteOp op;
    op.table = kTable;
    op.key = "a";
    DsWidgetRuntime external = Widget("a", "", "external");
    kyv::EncodeObject(nullptr, &external, &op.object);
    ASSERT_EQ(db->storage()->Apply({op}), SYSERR_SUCCESS);
    if (missed) {
      db->NotifyChangesMissed();
    } else {
      DbChange change;
      change.index = DbIndex(kTable, "a");
      change.runtime = &external;
      db->NotifyExternalChanges({change});
    }
    EXPECT_EQ(name(), "external");
    EXPECT_EQ(db->kept_bytes(), 0u);
  }

  // A storage that other processes may write keeps nothing.
  Datastore shared(
      std::make_unique<kyv::testing::WrappedStorage>(std::make_unique<kyv::MemoryStorage>()));
  EXPECT_FALSE(shared.KeepsCommitted());
  CommitWidgets(&shared, {Widget("a", "", "small")});
  EXPECT_EQ(shared.kept_count(), 0u);
}

// On a storage of this process alone, absent keys are answered from a key set listed once and
// kept by every commit, across transactions; what it answers is always what is stored.
TEST(DatastoreKeysTest, TrackedKeysFollowEveryCommit) {
  auto owned = std::make_unique<kyv::testing::WrappedStorage>(std::make_unique<kyv::MemoryStorage>());
  kyv::testing::WrappedStorage* storage = owned.get();
  storage->sole_writer = true;
  Datastore db(std::move(owned));
  ASSERT_TRUE(db.TracksKeys());
  CommitWidgets(&db, {Widget("old", "", "old")});
  const int misses = Datastore::kListAfterMisses;
  for (int i = 0; i < misses; ++i) EXPECT_EQ(CommittedName(&db, "new-" + std::to_string(i)), "");
  EXPECT_EQ(storage->lists, 1);
  EXPECT_EQ(db.Presence(DbIndex(kTable, "old")), Datastore::KeyPresence::kStored);

  // Later misses, in this and later transactions, do not reach the storage.
  const int gets = storage->gets;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(CommittedName(&db, "other-" + std::to_string(i)), "");
  EXPECT_EQ(storage->gets, gets);

  // A commit's puts and deletes are seen at once; an aborted or failed commit changes nothing.
  CommitWidgets(&db, {Widget("new-1", "", "created")});
  EXPECT_EQ(CommittedName(&db, "new-1"), "created");
  Transaction* txn = new Transaction(&db);
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "old"), nullptr, nullptr, true), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  EXPECT_EQ(db.Presence(DbIndex(kTable, "old")), Datastore::KeyPresence::kAbsent);
  EXPECT_EQ(CommittedName(&db, "old"), "");
  txn = new Transaction(&db);
  DsWidgetRuntime aborted = Widget("aborted");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "aborted"), nullptr, &aborted), SYSERR_SUCCESS);
  txn->Abort(false);
  storage->fail_apply = true;
  txn = new Transaction(&db);
  DsWidgetRuntime failed = Widget("failed");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "failed"), nullptr, &failed), SYSERR_SUCCESS);
  EXPECT_NE(txn->Commit(false), SYSERR_SUCCESS);
  storage->fail_apply = false;
  for (const char* key : {"aborted", "failed"}) {
    EXPECT_EQ(db.Presence(DbIndex(kTable, key)), Datastore::KeyPresence::kAbsent) << key;
  }
  // Changes the process missed drop the key sets: the storage is asked again.
  db.NotifyChangesMissed();
  EXPECT_EQ(db.Presence(DbIndex(kTable, "new-1")), Datastore::KeyPresence::kUnknown);

  // A storage that other processes may write tracks no keys.
  Datastore shared(
      std::make_unique<kyv::testing::WrappedStorage>(std::make_unique<kyv::MemoryStorage>()));
  EXPECT_FALSE(shared.TracksKeys());
  for (int i = 0; i < misses; ++i) EXPECT_EQ(CommittedName(&shared, "n" + std::to_string(i)), "");
  EXPECT_EQ(shared.Presence(DbIndex(kTable, "n1")), Datastore::KeyPresence::kUnknown);
}

}  // namespace
