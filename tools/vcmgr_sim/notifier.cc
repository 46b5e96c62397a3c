/*
 * Sends notifications to one RPC endpoint over a TCP client, in order, with a cap on queued bytes
 * and on calls in flight. Enqueue adds a source tagged with a stream name, and Pump takes
 * notifications one by one from the front source, putting retries first, while fewer than `window`
 * calls are in flight. Each call is a Call closure whose completion reaches OnDone, which counts a
 * delivery, keeps a connection-down failure for retry under its sequence number, or drops it, and
 * then pumps again. While unlinked, Pump starts Connect (resolve, then start the client), and a
 * failed link schedules one reconnect timer that pumps again. The weak alive_ token lets late
 * callbacks detect that the notifier is gone.
 */
#include "tools/vcmgr_sim/notifier.h"

#include <glog/logging.h>

#include <chrono>
#include <utility>

#include "platform/common/work_meter.h"
#include "tools/vcmgr_sim/inventory.h"

namespace vcmgr_sim {

namespace {

// A source that yields one ready notification.
class SingleSource : public NotificationSource {
 public:
  // The size is taken before any move, and is reported until Next hands the message out; Enqueue
  // records it once, and Unqueue subtracts that same figure.
  explicit SingleSource(Notification n)
      : n_(std::move(n)), bytes_(n_.message ? n_.message->ByteSizeLong() : 0) {}
  bool Next(Notification* out) override {
    // A moved-from smart pointer is null, so after the first notification every call returns
    // false.
    if (!n_.message) return false;
    *out = std::move(n_);
    bytes_ = 0;
    return true;
  }
  size_t held_bytes() const override { return bytes_; }

 private:
  Notification n_;
  size_t bytes_;
};

}  // namespace

// One call in flight. Its own completion closure: it deletes itself when run, after handing
// itself back to the notifier if that still exists.
class Notifier::Call : public google::protobuf::Closure {
 public:
  Call(Notifier* owner, uint64_t seq, Pending pending, int timeout_sec)
      : owner_(owner),
        alive_(owner->alive_),
        seq_(seq),
        pending_(std::move(pending)),
        controller_(nullptr, timeout_sec) {}

  void Run() override {
    // Ownership is taken first, so the Call is freed on every path; owner_ is used only while the
    // notifier's token lives.
    std::unique_ptr<Call> self(this);
    if (!alive_.expired()) owner_->OnDone(std::move(self));
  }

  uint64_t seq() const { return seq_; }
  Pending& pending() { return pending_; }
  TcpClientRpcController* controller() { return &controller_; }
  VoidResponse* response() { return &response_; }

 private:
  Notifier* owner_;
  std::weak_ptr<char> alive_;
  uint64_t seq_;
  Pending pending_;
  TcpClientRpcController controller_;
  VoidResponse response_;
};

Notifier::Notifier(boost::asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      client_(std::make_shared<TcpClient>(io, options_.host, std::to_string(options_.port), &processor_, "")),
      channel_(client_.get()),
      stub_(&channel_),
      resolver_(io) {}

Notifier::~Notifier() { Stop(); }

// Repeated calls do nothing. in_flight_ is kept: calls that complete later still reach OnDone,
// which erases them and returns because stopped_ is set.
void Notifier::Stop() {
  if (stopped_) return;
  stopped_ = true;
  reconnect_.reset();
  resolver_.cancel();
  client_->stop();
  sources_.clear();
  queued_bytes_ = 0;
  retry_.clear();
}

void Notifier::DropLink() {
  if (stopped_) return;
  const bool was_up = client_->connected() || connecting_;
  resolver_.cancel();
  // The retry timer first, so that the calls failing with the link wait for it.
  OnLinkDown();
  client_->stop();
  if (was_up) LOG(INFO) << "notifier: link to " << options_.host << ":" << options_.port << " dropped";
}

bool Notifier::Enqueue(const std::string& stream, std::unique_ptr<NotificationSource> source) {
  if (stopped_) return false;
  const size_t bytes = source->held_bytes();
  // A source larger than max_queued_bytes on its own is never accepted; with a cap of 1000 and 800
  // queued, 300 more is refused. Every refusal is counted, logged or not.
  if (queued_bytes_ + bytes > options_.max_queued_bytes) {
    // The first refusal of a run and then one in a thousand are logged.
    if (stats_.refused++ % 1000 == 0) {
      LOG(WARNING) << "notifier: queue full (" << queued_bytes_ << " bytes waiting for "
                   << options_.host << ":" << options_.port << "); notification for " << stream
                   << " refused (" << stats_.refused << " so far)";
    }
    return false;
  }
  queued_bytes_ += bytes;
  sources_.push_back(Queued{stream, std::move(source), bytes});
  // Pumps at once: this sends if linked and the window has room, and otherwise starts a
  // connection.
  Pump();
  return true;
}

bool Notifier::Enqueue(const std::string& stream, Notification notification) {
  return Enqueue(stream, std::make_unique<SingleSource>(std::move(notification)));
}

// Every removal from sources_ goes through here, so queued_bytes_ stays equal to the sum of the
// held bytes.
std::deque<Notifier::Queued>::iterator Notifier::Unqueue(std::deque<Queued>::iterator it) {
  queued_bytes_ -= it->bytes;
  return sources_.erase(it);
}

// Calls already in flight cannot be recalled. An empty stream name marks them unwanted, so OnDone
// neither counts nor retries them.
void Notifier::Drop(const std::string& stream) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    it = it->stream == stream ? Unqueue(it) : std::next(it);
  }
  for (auto it = retry_.begin(); it != retry_.end();) {
    it = it->second.stream == stream ? retry_.erase(it) : std::next(it);
  }
  for (auto& [seq, s] : in_flight_) {
    if (s == stream) s.clear();  // its outcome no longer matters
  }
}

void Notifier::Pump() {
  if (stopped_) return;
  if (!client_->connected()) {
    // Connects only when work waits, so an idle notifier opens no link.
    if (!idle()) Connect();
    return;
  }
  while (static_cast<int>(in_flight_.size()) < options_.window) {
    // Retries go before fresh work and keep their first sequence number.
    if (!retry_.empty()) {
      auto node = retry_.extract(retry_.begin());
      Send(node.key(), std::move(node.mapped()));
      continue;
    }
    if (sources_.empty()) return;
    Pending next;
    bool more;
    {
      kyv::WorkScope building(kyv::WorkKind::kSimNotifyBuild);
      more = sources_.front().source->Next(&next.notification);
    }
    // An exhausted source is removed and the loop moves to the next one without using up a window
    // slot.
    if (!more) {
      // After a sequence (a resynchronisation), benchmarks read where the time went from here.
      if (sources_.front().sent > 1) {
        LOG(INFO) << "notifier: " << sources_.front().sent << " notifications of stream "
                  << sources_.front().stream << " sent; work " << kyv::WorkReport();
      }
      Unqueue(sources_.begin());
      continue;
    }
    ++sources_.front().sent;
    next.stream = sources_.front().stream;
    Send(next_seq_++, std::move(next));
  }
}

void Notifier::Send(uint64_t seq, Pending pending) {
  // Recorded before the RPC is issued, so OnDone finds the entry whenever the closure runs.
  in_flight_[seq] = pending.stream;
  ++stats_.sent;
  auto* call = new Call(this, seq, std::move(pending), options_.call_timeout_sec);
  const google::protobuf::Message* msg = call->pending().notification.message.get();
  if (auto* vm = dynamic_cast<const VIGlobalVMNotif*>(msg)) {
    stub_.VIGlobalVMNotification(call->controller(), vm, call->response(), call);
  } else if (auto* res = dynamic_cast<const VIGlobalResourceNotif*>(msg)) {
    stub_.VIGlobalResourceNotification(call->controller(), res, call->response(), call);
  } else if (auto* status = dynamic_cast<const VIVcenterStatus*>(msg)) {
    stub_.VIVcenterConnectStatus(call->controller(), status, call->response(), call);
  } else {
    LOG(ERROR) << "notifier: cannot send a " << (msg ? msg->GetTypeName() : "null message");
    in_flight_.erase(seq);
    ++stats_.dropped;
    delete call;
  }
}

void Notifier::OnDone(std::unique_ptr<Call> call) {
  auto it = in_flight_.find(call->seq());
  const bool wanted = it != in_flight_.end() && !it->second.empty();
  // The entry is erased even after Stop(), so in_flight_ drains as the calls finish.
  if (it != in_flight_.end()) in_flight_.erase(it);
  if (stopped_) return;
  TcpClientRpcController* ctl = call->controller();
  if (!wanted) {
    VLOG(1) << "notifier: answer to a call of a dropped stream ignored";
  } else if (!ctl->Failed()) {
    ++stats_.delivered;
  } else if (ctl->error_code() == SYSERR_RPC_CONN_DOWN) {
    // Only a downed connection is retried, and the retry waits in retry_ for Pump after a
    // reconnect; any other failure loses the notification for good.
    retry_.emplace(call->seq(), std::move(call->pending()));
  } else {
    ++stats_.dropped;
    LOG(WARNING) << "notifier: " << call->pending().notification.message->GetTypeName()
                 << " dropped: " << ctl->ErrorText();
  }
  // Dropped stream or not, the call's place in the window is free: what waits goes out now,
  // since nothing else may come to wake the queue.
  Pump();
}

void Notifier::Connect() {
  // At most one resolution runs at a time, and none while a reconnect timer waits.
  if (connecting_ || reconnect_ || stopped_) return;
  connecting_ = true;
  std::weak_ptr<char> alive = alive_;
  resolver_.async_resolve(
      options_.host, std::to_string(options_.port),
      [this, alive](const boost::system::error_code& ec,
                    boost::asio::ip::tcp::resolver::results_type results) {
        // The notifier may be gone or stopped by the time the resolution finishes, so nothing else
        // is touched then.
        if (alive.expired() || stopped_) return;
        if (ec) {
          LOG(WARNING) << "notifier: cannot resolve " << options_.host << ": " << ec.message();
          OnLinkDown();
          return;
        }
        client_->start(
            results,
            [this, alive](TcpClient*) {
              if (alive.expired()) return;
              connecting_ = false;
              ++stats_.links;
              LOG(INFO) << "notifier: connected to " << options_.host << ":" << options_.port;
              Pump();
            },
            [this, alive](TcpClient*) {
              if (!alive.expired()) OnLinkDown();
            });
      });
}

void Notifier::OnLinkDown() {
  // The flag is cleared even when stopped, so a later Connect is not blocked by a stale attempt.
  connecting_ = false;
  if (stopped_ || reconnect_) return;
  VLOG(1) << "notifier: link to " << options_.host << ":" << options_.port << " down; retrying in "
          << options_.retry_ms << " ms";
  std::weak_ptr<char> alive = alive_;
  // One timer at a time: it clears itself, then Pump connects again if work is still waiting.
  reconnect_ = kyv::GetClock().Schedule(io_, std::chrono::milliseconds(options_.retry_ms), [this, alive] {
    if (alive.expired()) return;
    reconnect_.reset();
    Pump();
  });
}

}  // namespace vcmgr_sim
