/*
 * Keeps this host's caches in step with commits other hosts write to the shared change log, over
 * one PostgresAsyncConn that LISTENs on the storage's channel. Start opens and primes the
 * connection synchronously; afterwards a notification or the poll timer calls Poll, which chains
 * ReadHead → ReadEntries → ReadRecords through statement callbacks and ends in Delivered, in
 * Missed when the log cannot account for what this host read, or in Lost, which closes and
 * reconnects after a doubling backoff. last_seq_ and last_at_ mark the last entry handled;
 * reading_ and again_ allow one chain at a time and rerun it once if polls came meanwhile. Records
 * this host commits while the record read is out are left out of the delivery.
 */
#include "platform/datastore/postgres_change_feed.h"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/common/clock.h"
#include "platform/common/telemetry.h"
#include "platform/datastore/object_codec.h"

namespace kyv {

namespace {

// Where the log stands: what was pruned, its newest entry and that entry's commit time, and
// the commit time of the entry at $1 (null when the log no longer holds it).
constexpr const char kReadHead[] =
    "SELECT (SELECT value FROM kyv_meta WHERE name = 'pruned_through'), h.seq, h.at,"
    " (SELECT (extract(epoch FROM at) * 1000000)::bigint FROM kyv_changes WHERE seq = $1)"
    " FROM (SELECT max(seq) AS seq, (SELECT (extract(epoch FROM at) * 1000000)::bigint"
    " FROM kyv_changes WHERE seq = (SELECT max(seq) FROM kyv_changes)) AS at"
    " FROM kyv_changes) h";

// Every (table, key) of the commits in ($1, $2], oldest first, with the committing process and
// the commit time.
constexpr const char kReadLog[] =
    "SELECT c.seq, c.origin, u.tbl, u.key, (extract(epoch FROM c.at) * 1000000)::bigint"
    " FROM kyv_changes c, unnest(c.tbls, c.keys) AS u(tbl, key)"
    " WHERE c.seq > $1 AND c.seq <= $2 ORDER BY c.seq";

// The current records of the listed (table, key) pairs; pairs not returned are deleted.
constexpr const char kReadRecords[] =
    "SELECT o.tbl, o.key, o.cfg_type, o.cfg, o.rt_type, o.rt, o.wtime, o.mor FROM kyv_objects o"
    " JOIN unnest($1::text[], $2::text[]) AS w(tbl, key) ON o.tbl = w.tbl AND o.key = w.key";

// Waits of the feed's connection; nothing waits on them but the feed.
constexpr std::chrono::milliseconds kConnectWait{5000};
// The deadline of each statement the feed sends; a missed one ends in Lost and a reconnect.
constexpr std::chrono::milliseconds kQueryWait{10000};
// The cap of the reconnect backoff, which doubles from retry_delay_.
constexpr std::chrono::milliseconds kMaxBackoff{8000};

}  // namespace

PostgresChangeFeed::PostgresChangeFeed(Datastore* db, PostgresStorage* storage,
                                       boost::asio::io_context* io)
    : db_(db),
      storage_(storage),
      options_(storage->options()),
      conn_(io),
      retry_(*io),
      poll_timer_(*io),
      alive_(std::make_shared<char>(0)) {
  // local_commits_ sees this host's own commits so that ReadRecords can skip records changed
  // during its read.
  db_->AddCommitListener(&local_commits_);
  Telemetry::Get().Declare(
      "kyv_change_feed_lag_seconds", Telemetry::Kind::kHistogram,
      "Time from another host's commit to its delivery to this host's caches by the change feed",
      Telemetry::CallSeconds());
}

PostgresChangeFeed::~PostgresChangeFeed() {
  db_->RemoveCommitListener(&local_commits_);
  // alive_ goes first, so timer handlers that still run after the cancels return without touching
  // this.
  alive_.reset();
  retry_.cancel();
  poll_timer_.cancel();
}

// Synchronous, each step bounded by kConnectWait or kQueryWait; asynchronous work starts only once
// it succeeds.
bool PostgresChangeFeed::Start(std::string* err) {
  // The server drops a listener that stopped reading (this feed reads every poll period).
  const auto idle = std::max<std::chrono::milliseconds>(std::chrono::seconds(10), 4 * poll_period_);
  // Named after the storage's session, so that the server's list of sessions tells them apart.
  std::string name = "change feed";
  // The last application_name given wins, e.g. "api" makes the session "api change feed".
  for (const auto& [k, v] : options_.extra) {
    if (k == "application_name") name = v + " change feed";
  }
  options_.extra.emplace_back("application_name", name);
  // TCP keepalives after 2 s of silence, every 1 s, 3 tries: a dead link shows in seconds even
  // while no statement waits.
  options_.extra.emplace_back("keepalives", "1");
  options_.extra.emplace_back("keepalives_idle", "2");
  options_.extra.emplace_back("keepalives_interval", "1");
  options_.extra.emplace_back("keepalives_count", "3");
  PgAddServerSettings(&options_, "-c idle_session_timeout=" + std::to_string(idle.count()));
  PgConnPtr c = PgConnect(options_, err, kConnectWait);
  if (c == nullptr) return false;
  const std::string& channel = storage_->names().channel;
  // The quoted name is allocated by libpq and freed with PQfreemem once copied; on failure `c` is
  // closed by its owner.
  char* quoted = PQescapeIdentifier(c.get(), channel.data(), channel.size());
  if (quoted == nullptr) {
    *err = "cannot quote the channel name: " + PgError(c.get());
    return false;
  }
  const std::string listen = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  // One deadline for both statements together.
  const PgDeadline deadline = PgDeadlineIn(kQueryWait);
  // Listening first, then reading where the log stands, so no commit falls in between.
  PgResult r = PgQueryWait(c.get(), listen.c_str(), {}, deadline);
  if (!PgOk(r.get())) {
    *err = "cannot listen for changes: " + PgResultError(c.get(), r.get());
    return false;
  }
  // $1 is "0" here; only the first three columns are read.
  r = PgQueryWait(c.get(), kReadHead, {"0"}, deadline);
  if (!PgOk(r.get()) || PQntuples(r.get()) != 1) {
    *err = "cannot read the change log: " + PgResultError(c.get(), r.get());
    return false;
  }
  // The larger of pruned and newest, so a log emptied by pruning still gives the position this
  // host starts from.
  last_seq_ = std::max(PgInt64(r.get(), 0, 0), PgInt64(r.get(), 0, 1));
  // Kept with the sequence so ReadHead can tell whether entry last_seq_ is still the same commit.
  last_at_ = PgInt64(r.get(), 0, 2);
  // The payload is ignored: any notification only means there may be something to read.
  conn_.set_on_notify([this](const std::string&) { Poll(); });
  std::weak_ptr<char> alive = alive_;
  // on_lost_ fires only for a loss while idle; a loss during a statement reaches that statement's
  // callback and its Lost.
  conn_.set_on_lost([this, alive](const std::string& why) {
    if (alive.lock() != nullptr) Lost(why);
  });
  // Callbacks are set before Adopt starts watching, so no notification is handled without them.
  conn_.Adopt(std::move(c));
  ArmPoll();
  return true;
}

void PostgresChangeFeed::ArmPoll() {
  std::weak_ptr<char> alive = alive_;
  // Rearmed after every Poll, connected or not: the timer catches notifications that were missed
  // or came while a chain ran.
  poll_timer_.expires_after(poll_period_);
  poll_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    Poll();
    ArmPoll();
  });
}

void PostgresChangeFeed::Poll() {
  if (!conn_.connected()) return;  // a reconnect reads on its own
  // A poll during a chain is folded into one rerun when the chain ends.
  if (reading_) {
    again_ = true;
    return;
  }
  reading_ = true;
  again_ = false;
  ReadHead();
}

void PostgresChangeFeed::ReadHead() {
  std::weak_ptr<char> alive = alive_;
  conn_.Query(kReadHead, {std::to_string(last_seq_)}, kQueryWait,
              [this, alive](PgResult r, const std::string& err) {
                if (alive.lock() == nullptr) return;
                if (!PgOk(r.get()) || PQntuples(r.get()) != 1) {
                  return Lost("cannot read the change log: " +
                              (r != nullptr ? PgResultError(nullptr, r.get()) : err));
                }
                const int64_t pruned = PgInt64(r.get(), 0, 0);
                const int64_t newest = PgInt64(r.get(), 0, 1);
                const int64_t newest_at = PgInt64(r.get(), 0, 2);
                const bool last_held = !PQgetisnull(r.get(), 0, 3);
                const int64_t last_at = PgInt64(r.get(), 0, 3);
                // Where the log reaches, counting what pruning removed.
                const int64_t high = std::max(pruned, newest);
                // The log stands behind this host, e.g. read through 120 but the log ends at 100:
                // everything is reread and the feed resumes at 100.
                if (high < last_seq_) {
                  return Missed("the change log's newest entry is " + std::to_string(high) +
                                    ", before the " + std::to_string(last_seq_) + " this host read",
                                high, newest_at);
                }
                // Same sequence, different commit time: the log was rebuilt under this host.
                if (last_at_ != 0 && last_held && last_at != last_at_) {
                  return Missed("the change log's entry " + std::to_string(last_seq_) +
                                    " is not the one this host read",
                                high, newest_at);
                }
                // Not pruned yet not held: the entry this host read vanished.
                if (last_at_ != 0 && !last_held && last_seq_ > pruned) {
                  return Missed("the change log no longer holds entry " + std::to_string(last_seq_),
                                high, newest_at);
                }
                // E.g. read through 50 but pruned through 80: entries 51..80 are gone unread.
                if (pruned > last_seq_) {
                  return Missed("changes " + std::to_string(last_seq_ + 1) + ".." +
                                    std::to_string(pruned) +
                                    " of other hosts were pruned before this host read them",
                                high, newest_at);
                }
                // Nothing new: the position stays and the chain ends.
                if (newest <= last_seq_) return Delivered(last_seq_, last_at_);
                // The newest seen now is the upper bound; later entries wait for the next poll.
                ReadEntries(newest);
              });
}

void PostgresChangeFeed::ReadEntries(int64_t high) {
  std::weak_ptr<char> alive = alive_;
  conn_.Query(
      kReadLog, {std::to_string(last_seq_), std::to_string(high)}, kQueryWait,
      [this, alive](PgResult r, const std::string& err) {
        if (alive.lock() == nullptr) return;
        if (!PgOk(r.get())) {
          return Lost("cannot read the change log: " +
                      (r != nullptr ? PgResultError(nullptr, r.get()) : err));
        }
        // The newest state of each watched record the entries name, once, in log order.
        std::vector<DbIndex> touched;
        std::set<DbIndex> seen;
        std::map<int64_t, bool> deliver;  // by entry: another host's, or own of unknown outcome
        int64_t through = last_seq_;
        int64_t through_at = last_at_;
        const int n = PQntuples(r.get());
        for (int i = 0; i < n; ++i) {
          const int64_t seq = PgInt64(r.get(), i, 0);
          // Rows come in sequence order, so through_at ends as the commit time of the newest entry
          // read.
          through = std::max(through, seq);
          through_at = PgInt64(r.get(), i, 4);
          // An entry yields one row per record it names; the choice is made once per entry, so
          // TakeUnresolved is asked only once.
          auto it = deliver.find(seq);
          if (it == deliver.end()) {
            // Own commits were told at commit, unless their outcome was unknown then.
            const bool own = PgBytes(r.get(), i, 1) == storage_->origin();
            it = deliver.emplace(seq, !own || storage_->TakeUnresolved(seq)).first;
          }
          if (!it->second) continue;
          DbIndex index(PgBytes(r.get(), i, 2), PgBytes(r.get(), i, 3));
          // Unwatched tables and records already listed are skipped, so each record appears once,
          // at its first mention.
          if (!db_->Watched(index.table()) || !seen.insert(index).second) continue;
          touched.push_back(std::move(index));
        }
        // Nothing to deliver, yet the position still moves past these entries.
        if (touched.empty()) return Delivered(through, through_at);
        ReadRecords(std::move(touched), through, through_at);
      });
}

void PostgresChangeFeed::ReadRecords(std::vector<DbIndex> touched, int64_t through,
                                     int64_t through_at) {
  // A test hook that fails the read to exercise the reconnect path.
  if (read_hook_ && !read_hook_()) return Lost("the read of changed records failed (test hook)");
  std::vector<std::string> tables, keys;
  tables.reserve(touched.size());
  keys.reserve(touched.size());
  for (const DbIndex& index : touched) {
    tables.push_back(index.table());
    keys.push_back(index.key());
  }
  // Cleared and flagged just before the read goes out, so OnCommit records only commits made while
  // it is out.
  committed_while_reading_.clear();
  records_in_flight_ = true;
  std::weak_ptr<char> alive = alive_;
  conn_.Query(
      kReadRecords, {PgTextArray(tables), PgTextArray(keys)}, kQueryWait,
      [this, alive, touched = std::move(touched), through, through_at](PgResult r,
                                                                       const std::string& err) {
        if (alive.lock() == nullptr) return;
        // Cleared on any answer, failed ones too, so OnCommit stops collecting.
        records_in_flight_ = false;
        if (!PgOk(r.get())) {
          return Lost("cannot read the records other hosts changed: " +
                      (r != nullptr ? PgResultError(nullptr, r.get()) : err));
        }
        // Records the answer lacks are taken as deleted below.
        std::map<DbIndex, StoredObject> found;
        const int n = PQntuples(r.get());
        for (int i = 0; i < n; ++i) {
          StoredObject o;
          o.cfg_type = PgBytes(r.get(), i, 2);
          o.cfg_bytes = PgBytes(r.get(), i, 3);
          o.rt_type = PgBytes(r.get(), i, 4);
          o.rt_bytes = PgBytes(r.get(), i, 5);
          o.write_time = PgInt64(r.get(), i, 6);
          o.managed_object_id = PgBytes(r.get(), i, 7);
          found.emplace(DbIndex(PgBytes(r.get(), i, 0), PgBytes(r.get(), i, 1)), std::move(o));
        }
        std::vector<std::unique_ptr<google::protobuf::Message>> held;
        std::vector<DbChange> changes;
        for (const DbIndex& index : touched) {
          // Committed here after the read went out: what the read saw may be older.
          if (committed_while_reading_.count(index) != 0) continue;
          DbChange change;
          change.index = index;
          auto it = found.find(index);
          if (it == found.end()) {
            change.deleted = true;
          } else {
            std::unique_ptr<google::protobuf::Message> cfg, rt;
            // Unreadable stored data stays unreadable: logged by the decoder and skipped.
            if (DecodeObject(index, it->second, &cfg, &rt) != SYSERR_SUCCESS) continue;
            // The change points into the messages in `held`, which live until
            // NotifyExternalChanges returns.
            change.cfg = cfg.get();
            change.runtime = rt.get();
            held.push_back(std::move(cfg));
            held.push_back(std::move(rt));
          }
          changes.push_back(change);
        }
        VLOG(1) << "datastore: " << changes.size() << " changes of other hosts up to " << through;
        db_->NotifyExternalChanges(changes);
        // NotifyExternalChanges may destroy the feed, so the position is updated only if it still
        // lives.
        if (alive.lock() != nullptr) Delivered(through, through_at);
      });
}

void PostgresChangeFeed::LocalCommits::OnCommit(const std::vector<DbChange>& changes) {
  // Outside a record read there is nothing whose answer could be stale.
  if (!feed_->records_in_flight_) return;
  for (const DbChange& c : changes) feed_->committed_while_reading_.insert(c.index);
}

void PostgresChangeFeed::Delivered(int64_t through, int64_t through_at) {
  // How far behind the other hosts' newest commit this delivery came.
  if (through > last_seq_ && through_at > 0) {
    // Commit times are microseconds since the epoch: a difference of 2,500,000 µs gives 2.5 s; a
    // negative lag from clock skew counts as 0.
    const double lag = static_cast<double>(GetClock().NowNanos() / 1000 - through_at) / 1e6;
    Telemetry::Get().Observe("kyv_change_feed_lag_seconds", {}, lag < 0 ? 0 : lag);
  }
  last_seq_ = through;
  last_at_ = through_at;
  // An own commit of unknown outcome that the log has passed without it did not land.
  storage_->ForgetUnresolvedThrough(through, false);
  ++reads_;
  reading_ = false;
  // One rerun covers every poll that came during the chain.
  if (again_) Poll();
}

void PostgresChangeFeed::Missed(const std::string& why, int64_t high, int64_t high_at) {
  LOG(WARNING) << "datastore: " << why << "; every watched table is read again";
  // Callers reread every watched table, so the skipped range needs no entries.
  db_->NotifyChangesMissed();
  // Unresolved own commits through `high` are settled with true, where Delivered passes false.
  storage_->ForgetUnresolvedThrough(high, true);
  last_seq_ = high;
  last_at_ = high_at;
  ++reads_;
  reading_ = false;
  if (again_) Poll();
}

void PostgresChangeFeed::Lost(const std::string& why) {
  LOG(WARNING) << "datastore: change feed connection lost (" << why << "); reconnecting";
  // Close drops any waiting callback, so the chain's flags are reset here instead.
  conn_.Close();
  reading_ = false;
  records_in_flight_ = false;
  again_ = false;
  // A later Lost while the timer waits does not start a second timer or double the backoff again.
  if (retry_pending_) return;
  retry_pending_ = true;
  // With a retry_delay_ of 500 ms the waits are 500, 1000, 2000, 4000, then 8000 ms from there on,
  // until a LISTEN succeeds.
  backoff_ = backoff_.count() == 0 ? retry_delay_ : std::min(backoff_ * 2, kMaxBackoff);
  std::weak_ptr<char> alive = alive_;
  retry_.expires_after(backoff_);
  retry_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    retry_pending_ = false;
    Reconnect();
  });
}

void PostgresChangeFeed::Reconnect() {
  std::weak_ptr<char> alive = alive_;
  // A failed connect returns to Lost, which waits the next, longer backoff.
  conn_.Connect(options_, kConnectWait, [this, alive](const std::string& err) {
    if (alive.lock() == nullptr) return;
    if (!err.empty()) return Lost(err);
    Listen();
  });
}

void PostgresChangeFeed::Listen() {
  const std::string& channel = storage_->names().channel;
  // Quotes the channel as an identifier by hand, doubling inner double quotes: a"b becomes "a""b".
  std::string quoted = "\"";
  for (char c : channel) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::weak_ptr<char> alive = alive_;
  conn_.Query(
      "LISTEN " + quoted, {}, kQueryWait, [this, alive](PgResult r, const std::string& err) {
        if (alive.lock() == nullptr) return;
        if (!PgOk(r.get())) {
          return Lost("cannot listen for changes: " +
                      (r != nullptr ? PgResultError(nullptr, r.get()) : err));
        }
        // The backoff restarts only once the session listens again, not merely on connect.
        backoff_ = std::chrono::milliseconds(0);
        LOG(INFO) << "datastore: change feed reconnected; reading changes after " << last_seq_;
        // Reads from last_seq_, so commits made during the outage are delivered, or reported
        // through Missed if they were pruned.
        Poll();
      });
}

}  // namespace kyv
