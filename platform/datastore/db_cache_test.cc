// DbCache: restoring watched tables and delivering committed changes on the I/O context.
#include "platform/datastore/db_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/datastore/datastore_testing.h"
#include "platform/datastore/transaction.h"

namespace {

using google::protobuf::Message;
using kyv::testing::Widget;

// Table the tests watch. SetUp registers restore and delete callbacks for this table alone, so the
// tables "plain" and "unwatched" show how the cache behaves without callbacks.
const char kTable[] = "dswidget";

std::string NameOf(const Message* rt) {
  // A null runtime becomes "-" so log lines can still be compared. A non-null one is cast to
  // DsWidgetRuntime, the only runtime type these tests write.
  return rt == nullptr ? "-" : static_cast<const DsWidgetRuntime*>(rt)->name();
}

// A cached object that logs what happens to it, like the connector's watched objects.
class Recorder : public DbCachedObject {
 public:
  Recorder(const DbIndex& index, const Message* cfg, const Message* rt,
           std::vector<std::string>* log)
      : DbCachedObject(index, cfg, rt), log_(log) {}
  // The base call comes first. The expected "update a A2" shows that runtime() then returns the
  // newly committed message, not the old one.
  void OnUpdate(const Message* cfg, const Message* rt) override {
    DbCachedObject::OnUpdate(cfg, rt);
    log_->push_back("update " + index().key() + " " + NameOf(runtime()));
  }
  // Logs only the object's own removal. The table's delete callback logs "forget" separately, and
  // the expected order "delete b", "forget b" puts the object first.
  void OnDelete() override { log_->push_back("delete " + index().key()); }

 private:
  std::vector<std::string>* log_;
};

// Each test runs once per backend name from AllBackends(), with a fresh datastore, io_context and
// cache.
class DbCacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    KYV_SKIP_IF_UNAVAILABLE(backend_);
    db_ = backend_.OpenDatastore();
    ASSERT_NE(db_, nullptr);
    // The cache posts its deliveries to io_, so nothing reaches the callbacks or Recorders until a
    // test calls io_.run().
    cache_ = std::make_unique<DbCache>(db_.get(), &io_);
    // Logs before building the Recorder, so each object's "restore" line comes before any later
    // "update" or "delete" line for it.
    cache_->object_factory()->RegisterRestoreCallback(
        kTable, [this](const DbIndex& index, const Message* cfg, const Message* rt) {
          log_.push_back("restore " + index.key() + " " + NameOf(rt));
          return std::make_unique<Recorder>(index, cfg, rt, &log_);
        });
    cache_->object_factory()->RegisterDeleteCallback(
        kTable, [this](const DbIndex& index) { log_.push_back("forget " + index.key()); });
  }

  // Writes only the runtime half of each widget, keyed by its uuid, then deletes each key in
  // deletes, all in one transaction. Puts are recorded before deletions, so they come first in the
  // commit.
  Syserr Commit(const std::string& table, const std::vector<DsWidgetRuntime>& puts,
                const std::vector<std::string>& deletes = {}) {
    Transaction* txn = new Transaction(db_.get());
    for (const DsWidgetRuntime& w : puts) {
      txn->db_view()->DbUpdate(DbIndex(table, w.uuid()), nullptr, &w);
    }
    for (const std::string& k : deletes) {
      txn->db_view()->DbUpdate(DbIndex(table, k), nullptr, nullptr, true);
    }
    return txn->Commit(false);
  }

  kyv::testing::TestBackend backend_{GetParam()};
  boost::asio::io_context io_;
  std::unique_ptr<Datastore> db_;
  std::unique_ptr<DbCache> cache_;
  std::vector<std::string> log_;
};

// The widgets are committed in the order b, a, yet restore logs a then b.
TEST_P(DbCacheTest, CreateCacheRestoresEveryStoredObjectAtOnce) {
  ASSERT_EQ(Commit(kTable, {Widget("b", "", "B"), Widget("a", "", "A")}), SYSERR_SUCCESS);
  ASSERT_EQ(Commit("plain", {Widget("p", "", "P")}), SYSERR_SUCCESS);
  ASSERT_EQ(cache_->CreateCache(kTable, false, true), SYSERR_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"restore a A", "restore b B"}));
  // A second CreateCache for a table already cached succeeds but restores nothing again.
  ASSERT_EQ(cache_->CreateCache(kTable, false, true), SYSERR_SUCCESS);  // once only
  EXPECT_EQ(log_.size(), 2u);

  // A table without a restore callback still caches plain copies.
  ASSERT_EQ(cache_->CreateCache("plain", false, true), SYSERR_SUCCESS);
  // No callback is registered for "plain", so the cache keeps a plain DbCachedObject. Only the
  // runtime half was ever written, so cfg() is null.
  DbCachedObject* p = cache_->Find(DbIndex("plain", "p"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(NameOf(p->runtime()), "P");
  EXPECT_EQ(p->cfg(), nullptr);
}

TEST_P(DbCacheTest, CommittedChangesArePostedToTheIoContextNotRunInCommit) {
  ASSERT_EQ(Commit(kTable, {Widget("a", "", "A"), Widget("b", "", "B")}), SYSERR_SUCCESS);
  ASSERT_EQ(cache_->CreateCache(kTable, false, true), SYSERR_SUCCESS);
  log_.clear();

  ASSERT_EQ(Commit(kTable, {Widget("a", "", "A2"), Widget("c", "", "C")}, {"b"}), SYSERR_SUCCESS);
  // Nothing ever calls CreateCache for "unwatched", so its commit produces no delivery and no
  // cached copy.
  ASSERT_EQ(Commit("unwatched", {Widget("u")}), SYSERR_SUCCESS);
  EXPECT_TRUE(log_.empty());                               // nothing ran inside Commit
  EXPECT_NE(cache_->Find(DbIndex(kTable, "b")), nullptr);  // nor changed the cache

  // Runs what the first commit posted. The log follows its op order: the put of existing a is an
  // update, the put of new c is a restore, and the deletion of b comes last.
  io_.run();
  EXPECT_EQ(log_, (std::vector<std::string>{"update a A2", "restore c C", "delete b", "forget b"}));
  EXPECT_EQ(cache_->Find(DbIndex(kTable, "b")), nullptr);
  EXPECT_EQ(NameOf(cache_->Find(DbIndex(kTable, "a"))->runtime()), "A2");
  EXPECT_EQ(cache_->Find(DbIndex("unwatched", "u")), nullptr);
}

TEST_P(DbCacheTest, WorkPostedBeforeTheCacheIsDestroyedDoesNothing) {
  ASSERT_EQ(cache_->CreateCache(kTable, false, true), SYSERR_SUCCESS);
  ASSERT_EQ(Commit(kTable, {Widget("a")}), SYSERR_SUCCESS);
  // The cache is destroyed while a delivery is still queued. Running io_ afterwards must log
  // nothing, and a later commit must still succeed.
  cache_.reset();
  io_.run();
  EXPECT_TRUE(log_.empty());
  ASSERT_EQ(Commit(kTable, {Widget("b")}), SYSERR_SUCCESS);  // no listener left behind
}

TEST_P(DbCacheTest, UnreadableObjectIsSkippedAndTheTableStillWatched) {
  ASSERT_EQ(Commit(kTable, {Widget("good", "", "G")}), SYSERR_SUCCESS);
  // Writes straight to storage, outside any transaction, a runtime whose bytes the cache is
  // expected to fail to parse.
  kyv::StoredObject bad;
  bad.rt_type = "DsWidgetRuntime";
  bad.rt_bytes = "\xff\xff";
  ASSERT_EQ(db_->storage()->Apply({kyv::WriteOp{kyv::WriteOp::kPut, kTable, "bad", bad}}),
            SYSERR_SUCCESS);

  // CreateCache reports the parse error but still restores the readable object, and it keeps the
  // table watched.
  EXPECT_EQ(cache_->CreateCache(kTable, false, true), SYSERR_DB_PARSE_ERROR);
  EXPECT_EQ(log_, (std::vector<std::string>{"restore good G"}));
  EXPECT_TRUE(cache_->IsWatched(kTable));

  // Rewriting both halves of the bad object repairs it: it is restored on delivery.
  Transaction* txn = new Transaction(db_.get());
  // Both halves are written, replacing the stored bytes. On delivery "bad" is restored as a new
  // object, because the failed read left nothing cached under that key.
  DsWidget cfg;
  DsWidgetRuntime rt = Widget("bad", "", "fixed");
  ASSERT_EQ(txn->db_view()->DbUpdate(DbIndex(kTable, "bad"), &cfg, &rt), SYSERR_SUCCESS);
  ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);
  io_.run();
  EXPECT_EQ(log_.back(), "restore bad fixed");
}

// Each test above runs once for every name AllBackends() returns.
INSTANTIATE_TEST_SUITE_P(Backends, DbCacheTest, ::testing::ValuesIn(kyv::testing::AllBackends()));

}  // namespace
