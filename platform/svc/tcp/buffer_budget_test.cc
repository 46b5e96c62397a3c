// BufferBudget: the share of one holder, and the total kept by shedding the largest holders.
#include "platform/svc/tcp/buffer_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kyv::BufferBudget;

// A holder that lets go of everything when shed, as a closing connection does.
class FakeHolder : public kyv::BufferHolder {
 public:
  explicit FakeHolder(BufferBudget* budget) : budget_(budget) {}
  // Releasing itself here is what lowers the budget's total while it sheds, so shedding can stop
  // once enough is freed.
  void ShedForBudget(const std::string& reason) override {
    ++sheds;
    last_reason = reason;
    budget_->Release(this);
  }
  int sheds = 0;
  std::string last_reason;

 private:
  BufferBudget* budget_;
};

TEST(BufferBudgetTest, AHolderIsHeldToItsShare) {
  BufferBudget budget(100, 40);
  FakeHolder a(&budget);
  EXPECT_EQ(budget.Hold(&a, 40), BufferBudget::Grant::kGranted);
  // 41 is over the share of 40, so it is refused before the total is even looked at.
  EXPECT_EQ(budget.Hold(&a, 41), BufferBudget::Grant::kOverShare);
  EXPECT_EQ(budget.held_by(&a), 40u);  // kept what it had
  // Hold takes the new total for the holder, not an increment, so going from 40 to 10 leaves 10
  // held.
  EXPECT_EQ(budget.Hold(&a, 10), BufferBudget::Grant::kGranted);
  EXPECT_EQ(budget.held(), 10u);
  budget.Release(&a);
  EXPECT_EQ(budget.held(), 0u);
  budget.Release(&a);  // twice is harmless
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BufferBudgetTest, PastTheTotalTheLargestHoldersGoFirst) {
  BufferBudget budget(100, 40);
  FakeHolder big(&budget), middle(&budget), small(&budget), asking(&budget);
  ASSERT_EQ(budget.Hold(&big, 40), BufferBudget::Grant::kGranted);
  ASSERT_EQ(budget.Hold(&middle, 35), BufferBudget::Grant::kGranted);
  ASSERT_EQ(budget.Hold(&small, 5), BufferBudget::Grant::kGranted);
  ASSERT_EQ(budget.Hold(&asking, 10), BufferBudget::Grant::kGranted);  // 90 in all
  // 30 more for `asking` needs 20 back: the largest goes, and it is enough.
  EXPECT_EQ(budget.Hold(&asking, 30), BufferBudget::Grant::kGranted);
  // 10 to 30 for `asking` gives 90 - 10 + 30 = 110, which is 10 over the limit of 100. `big`,
  // holding 40, is the largest other holder, and shedding it alone is enough.
  EXPECT_EQ(big.sheds, 1);
  EXPECT_EQ(middle.sheds, 0);
  EXPECT_EQ(small.sheds, 0);
  EXPECT_NE(big.last_reason.find("holds the most"), std::string::npos) << big.last_reason;
  // 35 + 5 + 30 = 70 is left, held by `middle`, `small` and `asking`.
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_EQ(budget.shed_count(), 1u);
  EXPECT_LE(budget.held(), budget.total_limit());
}

TEST(BufferBudgetTest, TheLargestHolderAskingForMoreIsRefusedAndTheOthersStay) {
  BufferBudget budget(100, 60);
  FakeHolder a(&budget), b(&budget), c(&budget);
  ASSERT_EQ(budget.Hold(&a, 50), BufferBudget::Grant::kGranted);
  ASSERT_EQ(budget.Hold(&b, 30), BufferBudget::Grant::kGranted);
  ASSERT_EQ(budget.Hold(&c, 20), BufferBudget::Grant::kGranted);
  // 50 to 60 is within the share of 60, but it would make 110 in all. `a` holds the most, so it is
  // refused rather than shedding `b` or `c`.
  EXPECT_EQ(budget.Hold(&a, 60), BufferBudget::Grant::kOverTotal);
  EXPECT_EQ(b.sheds + c.sheds, 0);
  EXPECT_EQ(budget.held_by(&a), 50u);
  EXPECT_EQ(budget.held(), 100u);
}

TEST(BufferBudgetTest, TheServersOfOneIoContextShareOneBudget) {
  boost::asio::io_context one, two;
  // One budget per I/O context: the same pointer each time for `one`, and a different one for
  // `two`.
  EXPECT_EQ(kyv::SharedBufferBudget(one), kyv::SharedBufferBudget(one));
  EXPECT_NE(kyv::SharedBufferBudget(one), kyv::SharedBufferBudget(two));
}

}  // namespace
