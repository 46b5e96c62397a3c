// A connection driven from an I/O context: deadlines judge only the statement they belong to.
#include "platform/datastore/postgres_async_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/datastore/pg_testing.h"

namespace kyv {
namespace {

class PostgresAsyncConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_.ok()) GTEST_SKIP() << testing::kNoPgServer;
    std::string err = "pending";
    conn_.Connect(schema_.Options(), std::chrono::seconds(10),
                  [&](const std::string& e) { err = e; });
    ASSERT_TRUE(RunUntil([&] { return err != "pending"; }));
    ASSERT_EQ(err, "");
  }
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  testing::PgTestSchema schema_;
  boost::asio::io_context io_;
  PostgresAsyncConn conn_{&io_};
};

// The thread is held up past a statement's deadline while its answer arrives; the answer's
// handler sends the next statement at once. The first deadline must not fail the second.
TEST_F(PostgresAsyncConnTest, ADeadlinePassedWhileTheThreadWasHeldUpFailsNoLaterStatement) {
  std::vector<std::string> log;
  conn_.Query(
      "SELECT 1", {}, std::chrono::milliseconds(20), [&](PgResult r, const std::string& err) {
        log.push_back(r != nullptr ? "first answered" : "first failed: " + err);
        conn_.Query("SELECT pg_sleep(0.05)", {}, std::chrono::seconds(5),
                    [&](PgResult r2, const std::string& err2) {
                      log.push_back(r2 != nullptr ? "second answered" : "second failed: " + err2);
                    });
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the held-up thread
  ASSERT_TRUE(RunUntil([&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"first answered", "second answered"}));
  EXPECT_TRUE(conn_.connected());
}

}  // namespace
}  // namespace kyv
