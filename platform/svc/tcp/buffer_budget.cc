/*
 * Shares a byte budget among BufferHolders. holders_ keeps each holder's current claim and held_
 * keeps their sum. Hold grants a lower claim at once and refuses any claim above the per-holder
 * share. Otherwise it makes room by shedding the largest holder, one at a time, until the new
 * claim fits, and refuses when the asker would itself be the largest. SharedBufferBudget gives
 * each Asio execution context a single budget sized from the TCP server limits.
 */
#include "platform/svc/tcp/buffer_budget.h"

#include <algorithm>

#include "platform/svc/tcp/server_limits.h"

namespace kyv {

BufferBudget::BufferBudget(size_t total_bytes, size_t per_holder_bytes)
    : total_(total_bytes), per_holder_(std::min(per_holder_bytes, total_bytes)) {}

size_t BufferBudget::held_by(const BufferHolder* holder) const {
  auto it = holders_.find(holder);
  return it == holders_.end() ? 0 : it->second;
}

BufferHolder* BufferBudget::Largest() const {
  const BufferHolder* largest = nullptr;
  size_t most = 0;
  for (const auto& [holder, bytes] : holders_) {
    // Strict > means that on a tie the first holder the map yields stays the largest.
    if (largest == nullptr || bytes > most) {
      largest = holder;
      most = bytes;
    }
  }
  return const_cast<BufferHolder*>(largest);
}

BufferBudget::Grant BufferBudget::Hold(BufferHolder* holder, size_t bytes) {
  size_t& mine = holders_[holder];
  if (bytes <= mine) {
    held_ -= mine - bytes;
    mine = bytes;
    return Grant::kGranted;
  }
  if (bytes > per_holder_) return Grant::kOverShare;
  // The largest holders go first; the asking one counts with what it asks for.
  while (held_ - holders_[holder] + bytes > total_) {
    const size_t asking = holders_[holder];
    // The asker is ranked by what it asks for, then its old claim is restored so held_ stays
    // consistent.
    holders_[holder] = bytes;
    BufferHolder* victim = Largest();
    holders_[holder] = asking;
    // Shedding the asker to grant itself would be pointless; it keeps its previous claim.
    if (victim == holder) return Grant::kOverTotal;
    ++shed_;
    victim->ShedForBudget("the host's connections hold " + std::to_string(held_) +
                          " buffered bytes, the limit is " + std::to_string(total_) +
                          "; this connection holds the most");
    // Release ignores a holder that is already gone, so a double release is harmless.
    Release(victim);  // in case the victim did not
  }
  size_t& now = holders_[holder];  // the map may have changed while others were shed
  held_ += bytes - now;
  now = bytes;
  return Grant::kGranted;
}

void BufferBudget::Release(BufferHolder* holder) {
  auto it = holders_.find(holder);
  if (it == holders_.end()) return;
  held_ -= it->second;
  holders_.erase(it);
}

namespace {

class BudgetService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit BudgetService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {
    // use_service builds this once per context, on the first SharedBufferBudget call, so the
    // limits are read then.
    const TcpServerLimits limits = GetTcpServerLimits();
    budget = std::make_shared<BufferBudget>(limits.buffer_total_bytes,
                                            limits.buffer_per_connection_bytes);
  }
  std::shared_ptr<BufferBudget> budget;

 private:
  void shutdown() override {}
};

boost::asio::execution_context::id BudgetService::id;

}  // namespace

std::shared_ptr<BufferBudget> SharedBufferBudget(boost::asio::execution_context& context) {
  return boost::asio::use_service<BudgetService>(context).budget;
}

}  // namespace kyv
