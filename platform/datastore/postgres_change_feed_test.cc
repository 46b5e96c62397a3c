// Commits of one host reach the caches of another through the shared PostgreSQL datastore.
#include "platform/datastore/postgres_change_feed.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "platform/datastore/datastore_testing.h"
#include "platform/datastore/db_cache.h"
#include "platform/datastore/transaction.h"

namespace kyv {
namespace {

using google::protobuf::Message;
using testing::PgTestExec;
using testing::Widget;

const char kTable[] = "dswidget";

std::string NameOf(const Message* rt) {
  return rt == nullptr ? "-" : static_cast<const DsWidgetRuntime*>(rt)->name();
}

Syserr Commit(Datastore* db, const std::string& table, const std::vector<DsWidgetRuntime>& puts,
              const std::vector<std::string>& deletes = {}) {
  Transaction* txn = new Transaction(db);
  for (const DsWidgetRuntime& w : puts) {
    txn->db_view()->DbUpdate(DbIndex(table, w.uuid()), nullptr, &w);
  }
  for (const std::string& k : deletes) {
    txn->db_view()->DbUpdate(DbIndex(table, k), nullptr, nullptr, true);
  }
  return txn->Commit(false);
}

// Two hosts on one schema: `writer` commits; `reader` has a cache of kTable and a feed.
class PostgresChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
    writer_ = Open(nullptr);
    reader_ = Open(&reader_storage_);
    ASSERT_NE(writer_, nullptr);
    ASSERT_NE(reader_, nullptr);
    cache_ = std::make_unique<DbCache>(reader_.get(), &io_);
    cache_->object_factory()->RegisterRestoreCallback(
        kTable, [this](const DbIndex& index, const Message* cfg, const Message* rt) {
          log_.push_back("restore " + index.key() + " " + NameOf(rt));
          return std::make_unique<DbCachedObject>(index, cfg, rt);
        });
    cache_->object_factory()->RegisterDeleteCallback(
        kTable, [this](const DbIndex& index) { log_.push_back("forget " + index.key()); });
    feed_ = std::make_unique<PostgresChangeFeed>(reader_.get(), reader_storage_, &io_);
    feed_->set_retry_delay(std::chrono::milliseconds(0));
    std::string err;
    ASSERT_TRUE(feed_->Start(&err)) << err;
  }

  std::unique_ptr<Datastore> Open(PostgresStorage** raw) {
    std::string err;
    std::unique_ptr<PostgresStorage> s = PostgresStorage::Open(schema_.Options(), &err);
    EXPECT_NE(s, nullptr) << err;
    if (s == nullptr) return nullptr;
    if (raw != nullptr) *raw = s.get();
    return std::make_unique<Datastore>(std::move(s));
  }

  // Runs the reader's I/O context until `done` holds: notifications travel through the server,
  // so this waits on the socket, never on a clock.
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::string CachedName(const std::string& key) {
    DbCachedObject* o = cache_->Find(DbIndex(kTable, key));
    return o == nullptr ? "<none>" : NameOf(o->runtime());
  }

  testing::PgTestSchema schema_;
  boost::asio::io_context io_;
  std::unique_ptr<Datastore> writer_;
  PostgresStorage* reader_storage_ = nullptr;
  std::unique_ptr<Datastore> reader_;
  std::unique_ptr<DbCache> cache_;
  std::unique_ptr<PostgresChangeFeed> feed_;
  std::vector<std::string> log_;
};

TEST_F(PostgresChangeFeedTest, OtherHostsCommitsReachTheCacheOnceOwnCommitsAreNotRepeated) {
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("a", "", "A"), Widget("b", "", "B")}),
            SYSERR_SUCCESS);
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  log_.clear();

  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("a", "", "A2"), Widget("c", "", "C")}, {"b"}),
            SYSERR_SUCCESS);
  ASSERT_EQ(Commit(writer_.get(), "unwatched", {Widget("u")}), SYSERR_SUCCESS);
  ASSERT_EQ(Commit(reader_.get(), kTable, {Widget("own", "", "O")}), SYSERR_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return CachedName("c") == "C" && CachedName("own") == "O"; }));
  EXPECT_EQ(CachedName("a"), "A2");
  EXPECT_EQ(CachedName("b"), "<none>");
  EXPECT_EQ(cache_->Find(DbIndex("unwatched", "u")), nullptr);
  // Once each: the reader's own commit came from its commit, not again from the feed.
  std::sort(log_.begin(), log_.end());
  EXPECT_EQ(log_, (std::vector<std::string>{"forget b", "restore c C", "restore own O"}));
}

TEST_F(PostgresChangeFeedTest, ChangesCommittedWhileTheFeedWasCutAreDeliveredAfterItReconnects) {
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  std::string err;
  ASSERT_TRUE(PgTestExec("SELECT pg_terminate_backend(" + std::to_string(feed_->backend_pid()) +
                             ")",
                         &err))
      << err;
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("x", "", "X")}), SYSERR_SUCCESS);
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("y", "", "Y")}), SYSERR_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return CachedName("x") == "X" && CachedName("y") == "Y"; }));
}

TEST_F(PostgresChangeFeedTest, PrunedChangesMakeTheCacheRereadItsTables) {
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("gone", "", "G"), Widget("kept", "", "K")}),
            SYSERR_SUCCESS);
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return feed_->last_seq() > 0; }));
  std::string err;
  ASSERT_TRUE(PgTestExec("SELECT pg_terminate_backend(" + std::to_string(feed_->backend_pid()) +
                             ")",
                         &err))
      << err;
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("kept", "", "K2"), Widget("new", "", "N")},
                   {"gone"}),
            SYSERR_SUCCESS);
  // The log of those commits is pruned before the feed comes back.
  const std::string s = schema_.name();
  ASSERT_TRUE(PgTestExec("UPDATE " + s + ".kyv_meta SET value = (SELECT max(seq) FROM " + s +
                             ".kyv_changes) WHERE name = 'pruned_through'; DELETE FROM " + s +
                             ".kyv_changes",
                         &err))
      << err;
  ASSERT_TRUE(RunUntil([&] { return CachedName("new") == "N"; }));
  EXPECT_EQ(CachedName("kept"), "K2");
  EXPECT_EQ(CachedName("gone"), "<none>");
}

}  // namespace
}  // namespace kyv
