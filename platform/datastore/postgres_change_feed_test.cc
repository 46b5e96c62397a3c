// Commits of one host reach the caches of another through the shared PostgreSQL datastore, and
// whatever goes wrong on the way (a failed read, a stall past the pruning age, a log that went
// back, a commit whose outcome was unknown), the cache ends equal to the database.
#include "platform/datastore/postgres_change_feed.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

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

// A cached object that logs every callback it gets.
class LoggedObject : public DbCachedObject {
 public:
  LoggedObject(const DbIndex& index, const Message* cfg, const Message* rt,
               std::vector<std::string>* log)
      : DbCachedObject(index, cfg, rt), log_(log) {}
  void OnUpdate(const Message* cfg, const Message* rt) override {
    DbCachedObject::OnUpdate(cfg, rt);
    log_->push_back("update " + index().key() + " " + NameOf(rt));
  }
  void OnCreate() override { log_->push_back("create " + index().key()); }

 private:
  std::vector<std::string>* log_;
};

// Two hosts on one schema: `writer` commits; `reader` has a cache of kTable and a feed.
class PostgresChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
    writer_ = Open(nullptr);
    reader_ = Open(&reader_storage_);
    ASSERT_NE(writer_, nullptr);
    ASSERT_NE(reader_, nullptr);
    SetUpCacheAndFeed();
  }

  void SetUpCacheAndFeed() {
    cache_ = std::make_unique<DbCache>(reader_.get(), &io_);
    cache_->object_factory()->RegisterRestoreCallback(
        kTable, [this](const DbIndex& index, const Message* cfg, const Message* rt) {
          log_.push_back("restore " + index.key() + " " + NameOf(rt));
          return std::make_unique<LoggedObject>(index, cfg, rt, &log_);
        });
    cache_->object_factory()->RegisterDeleteCallback(
        kTable, [this](const DbIndex& index) { log_.push_back("forget " + index.key()); });
    feed_ = std::make_unique<PostgresChangeFeed>(reader_.get(), reader_storage_, &io_);
    feed_->set_retry_delay(std::chrono::milliseconds(1));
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
  // so this waits on the socket (and the feed's own timers), never on a clock of the test's.
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Runs the I/O context until the feed has read the log to its newest entry.
  void OneRead() {
    std::string err;
    PgConnPtr c = PgConnect(schema_.Options(), &err);
    PgResult r(PQexec(c.get(), "SELECT coalesce(max(seq), 0) FROM kyv_changes"));
    const int64_t newest = std::atoll(PQgetvalue(r.get(), 0, 0));
    feed_->Poll();
    ASSERT_TRUE(RunUntil([&] { return feed_->last_seq() == newest; }));
  }

  std::string CachedName(const std::string& key) {
    DbCachedObject* o = cache_->Find(DbIndex(kTable, key));
    return o == nullptr ? "<none>" : NameOf(o->runtime());
  }

  // Every record of kTable as the database holds it, and as the reader's cache holds it (for
  // the keys ever named), as "key=name".
  std::set<std::string> Stored() {
    std::vector<std::pair<std::string, std::string>> pairs;
    EXPECT_EQ(writer_->GetAll(kTable, &pairs), SYSERR_SUCCESS);
    std::set<std::string> out;
    for (const auto& [table, key] : pairs) {
      std::unique_ptr<Message> cfg, rt;
      EXPECT_EQ(writer_->Read(DbIndex(table, key), &cfg, &rt), SYSERR_SUCCESS);
      out.insert(key + "=" + NameOf(rt.get()));
      named_.insert(key);
    }
    return out;
  }
  std::set<std::string> Cached() {
    std::set<std::string> out;
    for (const std::string& key : named_) {
      if (cache_->Find(DbIndex(kTable, key)) != nullptr) out.insert(key + "=" + CachedName(key));
    }
    return out;
  }
  // Runs the reader until its cache holds what the database holds.
  void ExpectCacheEqualsDatabase() {
    for (const char* k : {"a", "b", "c", "x", "y", "z", "own", "gone", "kept", "new"}) {
      named_.insert(k);
    }
    const std::set<std::string> stored = Stored();
    EXPECT_TRUE(RunUntil([&] { return Cached() == stored; }));
    EXPECT_EQ(Cached(), stored);
  }

  void Sql(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(PgTestExec(sql, &err)) << err;
  }
  void Terminate(int pid) { Sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"); }

  testing::PgTestSchema schema_;
  boost::asio::io_context io_;
  std::unique_ptr<Datastore> writer_;
  PostgresStorage* reader_storage_ = nullptr;
  std::unique_ptr<Datastore> reader_;
  std::unique_ptr<DbCache> cache_;
  std::unique_ptr<PostgresChangeFeed> feed_;
  std::vector<std::string> log_;
  std::set<std::string> named_;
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
  OneRead();  // whatever the feed would deliver of these commits, it has now
  EXPECT_EQ(CachedName("a"), "A2");
  EXPECT_EQ(CachedName("b"), "<none>");
  EXPECT_EQ(cache_->Find(DbIndex("unwatched", "u")), nullptr);
  // Once each, every callback counted: the reader's own commit reached its cache from its
  // commit only, never again from the feed.
  std::sort(log_.begin(), log_.end());
  EXPECT_EQ(log_, (std::vector<std::string>{"create c", "create own", "forget b", "restore c C",
                                            "restore own O", "update a A2"}));
}

TEST_F(PostgresChangeFeedTest, ChangesCommittedWhileTheFeedWasCutAreDeliveredAfterItReconnects) {
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  Terminate(feed_->backend_pid());
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("x", "", "X")}), SYSERR_SUCCESS);
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("y", "", "Y")}), SYSERR_SUCCESS);
  ExpectCacheEqualsDatabase();
}

// A read of the changed records fails: the feed does not move past those entries, and reads
// them again on a new connection.
TEST_F(PostgresChangeFeedTest, AFailedReadIsRepeatedNotSkipped) {
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  int failures = 1;
  feed_->set_read_hook([&] { return failures-- <= 0; });
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("x", "", "X"), Widget("y", "", "Y")}),
            SYSERR_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return failures < 0; }));
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("z", "", "Z")}), SYSERR_SUCCESS);
  ExpectCacheEqualsDatabase();
}

// This host commits a record while the feed's read of it is on its way back with what another
// host had stored before: the older state must not replace the newer one in the cache, and no
// later entry would mend it (the commit is this host's own).
TEST_F(PostgresChangeFeedTest, AReadThatSawARecordBeforeThisHostsCommitDoesNotUndoIt) {
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  bool sent = false;
  feed_->set_read_hook([&] { return sent = true; });
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("x", "", "OTHER")}), SYSERR_SUCCESS);
  feed_->Poll();
  ASSERT_TRUE(RunUntil([&] { return sent; }));
  // The read has run on the server (its answer waits unread) before this host commits.
  const std::string idle = "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = " +
                           std::to_string(feed_->backend_pid()) +
                           " AND state = 'idle' AND query LIKE '%unnest($1::text[]%') THEN "
                           "RAISE EXCEPTION 'not yet'; END IF; END $$";
  std::string ignored;
  bool answered = false;
  for (int i = 0; i < 2000 && !(answered = PgTestExec(idle, &ignored)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(answered) << ignored;
  const uint64_t reads = feed_->reads();
  ASSERT_EQ(Commit(reader_.get(), kTable, {Widget("x", "", "OWN")}), SYSERR_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return feed_->reads() > reads; }));
  EXPECT_EQ(CachedName("x"), "OWN");
  OneRead();
  ExpectCacheEqualsDatabase();
}

// The feed stays connected but reads nothing for longer than the pruning age: the entries it
// missed are pruned meanwhile, and it finds that out on its next read.
TEST_F(PostgresChangeFeedTest, AConnectedFeedThatStalledPastThePruningAgeRereads) {
  ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("gone", "", "G"), Widget("kept", "", "K")}),
            SYSERR_SUCCESS);
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  OneRead();
  ASSERT_GT(feed_->last_seq(), 0);
  // Nothing runs the reader's I/O context meanwhile: the notifications wait unread.
  ASSERT_EQ(
      Commit(writer_.get(), kTable, {Widget("kept", "", "K2"), Widget("new", "", "N")}, {"gone"}),
      SYSERR_SUCCESS);
  const std::string s = schema_.name();
  Sql("UPDATE " + s + ".kyv_meta SET value = (SELECT max(seq) FROM " + s +
      ".kyv_changes) WHERE name = 'pruned_through'; DELETE FROM " + s + ".kyv_changes");
  ExpectCacheEqualsDatabase();
  EXPECT_EQ(CachedName("gone"), "<none>");
}

// The log no longer holds what the feed read (a server restored from a backup, a failed-over
// one): its newest entry went back before the feed's, or the entry the feed read last is
// another one now. Either way the feed rereads instead of waiting for, or skipping, entries.
TEST_F(PostgresChangeFeedTest, ALogThatWentBackIsTakenAsMissedChanges) {
  struct Case {
    const char* name;
    int new_commits;  // after the log went back to where it stood before the feed's last three
  } cases[] = {{"newest entry before the feed's", 1}, {"the feed's last entry replaced", 5}};
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  const std::string s = schema_.name();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(Commit(writer_.get(), kTable, {Widget("a", "", "A" + std::to_string(n++))}),
                SYSERR_SUCCESS);
    }
    OneRead();
    const int64_t seen = feed_->last_seq();
    Sql("DELETE FROM " + s + ".kyv_changes WHERE seq > " + std::to_string(seen - 3) +
        "; SELECT setval('" + s + ".kyv_changes_seq_seq', " + std::to_string(seen - 2) +
        ", false)");
    for (int i = 0; i < c.new_commits; ++i) {
      const std::string key = std::string(1, static_cast<char>('p' + n % 8));
      named_.insert(key);
      ASSERT_EQ(Commit(writer_.get(), kTable, {Widget(key, "", "N" + std::to_string(n++))}),
                SYSERR_SUCCESS);
    }
    ExpectCacheEqualsDatabase();
  }
}

// The link drops after COMMIT reached the server and before its answer came back. The host
// asks the server whether the commit landed; when it cannot tell, the commit fails, and the feed
// tells the host's listeners once the commit shows in the log. Either way they hear of it once.
TEST_F(PostgresChangeFeedTest, ACommitWhoseAnswerWasLostReachesTheListenersOnceIfItLanded) {
  testing::PgTestProxy proxy;
  std::string err;
  std::unique_ptr<PostgresStorage> s =
      PostgresStorage::Open(proxy.Through(schema_.Options()), &err);
  ASSERT_NE(s, nullptr) << err;
  PostgresStorage* host_storage = s.get();
  // The reader's process commits through the proxy; its feed and cache are those of the fixture.
  feed_.reset();
  cache_.reset();
  reader_ = std::make_unique<Datastore>(std::move(s));
  reader_storage_ = host_storage;
  SetUpCacheAndFeed();
  ASSERT_EQ(cache_->CreateCache(kTable), SYSERR_SUCCESS);
  struct Case {
    const char* key;
    bool ask;  // ask the server for the outcome
    Syserr result;
  } cases[] = {{"x", true, SYSERR_SUCCESS}, {"y", false, SYSERR_DB_TXN_FAILURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    log_.clear();
    host_storage->set_skip_resolution(!c.ask);
    const std::string origin = host_storage->origin();
    host_storage->set_write_hook([&](int done) {
      if (done == 4) proxy.StallReplies();  // COMMIT reaches the server; its answer stays
      if (done != 5) return true;
      for (int i = 0; i < 500; ++i) {
        std::string ignored;
        if (PgTestExec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM " + schema_.name() +
                           ".kyv_changes WHERE origin = '" + origin + "' AND '" + c.key +
                           "' = ANY(keys)) THEN RAISE EXCEPTION 'not yet'; END IF; END $$",
                       &ignored)) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      proxy.Cut();
      return true;
    });
    EXPECT_EQ(Commit(reader_.get(), kTable, {Widget(c.key, "", "L")}), c.result);
    host_storage->set_write_hook(nullptr);
    ASSERT_TRUE(RunUntil([&] { return CachedName(c.key) == "L"; }));
    OneRead();
    EXPECT_EQ(log_, (std::vector<std::string>{"restore " + std::string(c.key) + " L",
                                              "create " + std::string(c.key)}));
  }
}

}  // namespace
}  // namespace kyv
