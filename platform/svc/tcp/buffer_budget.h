// The bytes that the connections of a process's servers may hold in their buffers: a total for
// all of them and a share for each.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace kyv {

// Something that holds buffered bytes and can be made to drop them.
class BufferHolder {
 public:
  virtual ~BufferHolder() = default;
  // Drops everything it holds (a connection closes) and calls BufferBudget::Release; `reason`
  // is for its log line. Called by the budget while another holder asks for bytes: it must not
  // call back into that holder's code before it returns.
  virtual void ShedForBudget(const std::string& reason) = 0;
};

// Counts what each holder holds. When a holder asks for more than its share it is refused;
// when the total would pass its limit, the holders that hold the most are shed first (the one
// asking included, when it holds the most), so that many small users are served while a few
// large ones are cut off. Used on one thread: the one that runs the holders' I/O context.
class BufferBudget {
 public:
  enum class Grant { kGranted, kOverShare, kOverTotal };

  // `per_holder_bytes` is at most `total_bytes`.
  BufferBudget(size_t total_bytes, size_t per_holder_bytes);
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // `holder` asks to hold `bytes` in all from now on. Holding less is always granted. More
  // than the share: kOverShare, and the holder keeps what it had. Past the total: the largest
  // other holders are shed until the total allows it (kGranted), or the asking holder is the
  // largest (kOverTotal, it keeps what it had). A holder is known from its first call on.
  Grant Hold(BufferHolder* holder, size_t bytes);
  // Forgets `holder` and what it held. Safe for a holder the budget does not know.
  void Release(BufferHolder* holder);

  size_t held() const { return held_; }
  size_t held_by(const BufferHolder* holder) const;
  size_t total_limit() const { return total_; }
  size_t per_holder_limit() const { return per_holder_; }
  // Holders shed to keep the total, since the budget was made.
  uint64_t shed_count() const { return shed_; }

 private:
  BufferHolder* Largest() const;

  size_t total_;
  size_t per_holder_;
  size_t held_ = 0;
  uint64_t shed_ = 0;
  std::unordered_map<const BufferHolder*, size_t> holders_;
};

// The budget that the servers of one I/O context share (an I/O context service, so it lives as
// long as the context). Sized from the process's server limits when first asked for.
std::shared_ptr<BufferBudget> SharedBufferBudget(boost::asio::execution_context& context);

}  // namespace kyv
