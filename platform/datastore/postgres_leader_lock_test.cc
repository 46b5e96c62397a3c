// Leadership through the advisory lock: one leader at a time, and a lost session is noticed at
// once and handed over.
#include "platform/datastore/postgres_leader_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "platform/datastore/pg_testing.h"
#include "platform/datastore/postgres_storage.h"

namespace kyv {
namespace {

class PostgresLeaderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
  }
  std::unique_ptr<PostgresLeaderLock> Make(const std::string& holder, std::vector<std::string>* log) {
    PostgresLeaderLock::Callbacks cb;
    cb.elected = [log, holder] { log->push_back(holder + " elected"); };
    cb.lost = [log, holder] { log->push_back(holder + " lost"); };
    return std::make_unique<PostgresLeaderLock>(
        schema_.Options(), PgSchemaNames::For(schema_.name()).leader_lock, holder, &io_, cb);
  }
  // Waits on the lock sessions' sockets (never on a clock) until `done` holds.
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  testing::PgTestSchema schema_;
  boost::asio::io_context io_;
};

TEST_F(PostgresLeaderLockTest, OneLeaderAtATimeAndALostSessionHandsOver) {
  std::vector<std::string> log;
  auto a = Make("host-a", &log);
  auto b = Make("host-b", &log);
  a->Tick();
  b->Tick();
  b->Tick();
  EXPECT_TRUE(a->leader());
  EXPECT_FALSE(b->leader());
  EXPECT_EQ(b->LeaderName(), "host-a");
  EXPECT_EQ(log, (std::vector<std::string>{"host-a elected"}));

  // The leader's session is ended by the server: the leader learns it from its socket, without
  // waiting for its next round, and the other host takes over on its next round.
  std::string err;
  ASSERT_TRUE(testing::PgTestExec(
      "SELECT pg_terminate_backend(" + std::to_string(a->backend_pid()) + ")", &err))
      << err;
  ASSERT_TRUE(RunUntil([&] { return !a->leader(); }));
  EXPECT_EQ(log.back(), "host-a lost");
  b->Tick();
  EXPECT_TRUE(b->leader());
  a->Tick();  // reconnects and competes, and loses
  EXPECT_FALSE(a->leader());
  EXPECT_EQ(a->LeaderName(), "host-b");
  EXPECT_EQ(log, (std::vector<std::string>{"host-a elected", "host-a lost", "host-b elected"}));

  // A leader that goes away releases the lock with its session.
  b.reset();
  a->Tick();
  EXPECT_TRUE(a->leader());
}

}  // namespace
}  // namespace kyv
