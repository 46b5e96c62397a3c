/*
 * Implements the datastore over a kyv::Storage. A read tries the decoded objects kept after
 * commits first, then a per-table key set that can answer "absent" without asking the storage, and
 * only then the storage itself. ApplyCommit stores a batch, records metrics, drops the written
 * indexes from the kept objects, updates the key sets and tells the listeners. On a storage that
 * other processes also write, it first rereads puts that left a stored half in place, so listeners
 * see what is stored. External-change and missed-change notices clear the affected cached state
 * before the listeners hear of them.
 */
#include "platform/datastore/datastore.h"

#include <glog/logging.h>

#include <algorithm>

#include "platform/common/clock.h"
#include "platform/common/telemetry.h"
#include "platform/common/work_meter.h"
#include "platform/datastore/memory_storage.h"
#include "platform/datastore/object_codec.h"
#include "platform/datastore/sqlite_storage.h"

using google::protobuf::Message;

Datastore* Datastore::g_db_ = nullptr;

Datastore::Datastore(std::unique_ptr<kyv::Storage> storage) : storage_(std::move(storage)) {
  CHECK(storage_ != nullptr) << "Datastore needs a storage";
  // Fixed at construction: this one flag gates both the kept objects and the key tracking.
  keep_enabled_ = storage_->WrittenByThisProcessOnly();
}

Datastore::~Datastore() {
  // Only when it points here, so destroying some other datastore leaves the process-wide pointer
  // alone.
  if (g_db_ == this) g_db_ = nullptr;
}

std::unique_ptr<Datastore> Datastore::OpenSqlite(const std::string& path, std::string* err) {
  std::unique_ptr<kyv::SqliteStorage> storage = kyv::SqliteStorage::Open(path, err);
  if (storage == nullptr) return nullptr;
  return std::make_unique<Datastore>(std::move(storage));
}

std::unique_ptr<Datastore> Datastore::InMemory() {
  return std::make_unique<Datastore>(std::make_unique<kyv::MemoryStorage>());
}

Syserr Datastore::Read(const DbIndex& index, std::unique_ptr<Message>* cfg,
                       std::unique_ptr<Message>* runtime) {
  // Both outputs are cleared first, so every failure path returns them null.
  cfg->reset();
  runtime->reset();
  // A kept entry is moved out and erased, so only one read gets it; its kept_order_ entry stays
  // behind and is skipped later because its seq no longer matches.
  if (auto it = kept_.find(index); it != kept_.end()) {
    *cfg = std::move(it->second.cfg);
    *runtime = std::move(it->second.runtime);
    kept_bytes_ -= it->second.bytes;
    kept_.erase(it);
    return SYSERR_SUCCESS;
  }
  // kAbsent comes only from a complete, commit-maintained key list, so the storage is not asked.
  if (Presence(index) == KeyPresence::kAbsent) return SYSERR_DB_OBJ_NOT_FOUND;
  kyv::StoredObject stored;
  Syserr rc = storage_->Get(index.table(), index.key(), &stored);
  // Only a real not-found counts toward listing the table; other errors do not.
  if (rc == SYSERR_DB_OBJ_NOT_FOUND) NoteMiss(index.table());
  if (rc != SYSERR_SUCCESS) return rc;
  return kyv::DecodeObject(index, stored, cfg, runtime);
}

Datastore::KeyPresence Datastore::Presence(const DbIndex& index) const {
  if (!keep_enabled_) return KeyPresence::kUnknown;
  auto it = table_keys_.find(index.table());
  if (it == table_keys_.end() || !it->second.listed) return KeyPresence::kUnknown;
  return it->second.keys.count(index.key()) != 0 ? KeyPresence::kStored : KeyPresence::kAbsent;
}

void Datastore::NoteMiss(const std::string& table) {
  if (!keep_enabled_) return;
  TableKeys& t = table_keys_[table];
  // Listed tables stop counting. With kListAfterMisses at 64, the 64th miss makes ++misses equal
  // 64 and falls through to the listing.
  if (t.listed || ++t.misses < kListAfterMisses) return;
  std::vector<std::string> keys;
  // A failed listing leaves the table unlisted with its count at the limit, so the next miss tries
  // again.
  if (storage_->ListKeyNames(table, &keys) != SYSERR_SUCCESS) return;
  t.keys.reserve(keys.size());
  for (std::string& key : keys) t.keys.insert(std::move(key));
  t.listed = true;
}

void Datastore::TrackWrites(const std::vector<kyv::WriteOp>& batch) {
  // No table has had a miss yet, so there are no key sets to maintain.
  if (table_keys_.empty()) return;
  for (const kyv::WriteOp& op : batch) {
    auto it = table_keys_.find(op.table);
    if (it == table_keys_.end() || !it->second.listed) continue;
    if (op.kind == kyv::WriteOp::kPut) {
      it->second.keys.insert(op.key);
    } else {
      it->second.keys.erase(op.key);
    }
  }
}

Syserr Datastore::GetInternal(const std::string& table, const std::string& key, Message** obj,
                              Message** obj_runtime) {
  if (obj != nullptr) *obj = nullptr;
  if (obj_runtime != nullptr) *obj_runtime = nullptr;
  std::unique_ptr<Message> cfg, rt;
  Syserr rc = Read(DbIndex(table, key), &cfg, &rt);
  if (rc != SYSERR_SUCCESS) return rc;
  // Ownership passes to the caller; a half that was not wanted is freed with its unique_ptr on
  // return.
  if (obj != nullptr) *obj = cfg.release();
  if (obj_runtime != nullptr) *obj_runtime = rt.release();
  return SYSERR_SUCCESS;
}

Syserr Datastore::GetAll(const std::string& table,
                         std::vector<std::pair<std::string, std::string>>* pairs, int64_t ts) {
  pairs->clear();
  std::vector<kyv::KeyTime> keys;
  Syserr rc = storage_->ListKeys(table, &keys);
  if (rc != SYSERR_SUCCESS) return rc;
  for (kyv::KeyTime& k : keys) {
    // A ts of 0 turns the filter off; otherwise a write at exactly ts is left out.
    if (ts == 0 || k.write_time < ts) pairs->emplace_back(table, std::move(k.key));
  }
  return SYSERR_SUCCESS;
}

Syserr Datastore::GetKeys(const std::string& table, std::set<std::string>* keys) {
  keys->clear();
  std::vector<std::string> listed;
  Syserr rc = storage_->ListKeyNames(table, &listed);
  if (rc != SYSERR_SUCCESS) return rc;
  for (std::string& k : listed) keys->insert(keys->end(), std::move(k));
  return SYSERR_SUCCESS;
}

Syserr Datastore::GetPkFromSecIdx(const std::string& table, const std::string& index_field,
                                  const std::string& value, std::string* key) {
  // Only this field has an index in the storage.
  if (index_field != kyv::kManagedObjectIdField) {
    LOG(ERROR) << "datastore: no secondary index " << index_field << " on " << table;
    return SYSERR_INVALID_ARG;
  }
  return storage_->LookupManagedObjectId(table, value, key);
}

void Datastore::AttachObjectClient(boost::asio::io_context* io) {
  object_client_ = std::make_unique<DbObjectClient>(io);
}

void Datastore::AddCommitListener(DbCommitListener* listener) {
  // Adding the same listener twice registers it once.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void Datastore::RemoveCommitListener(DbCommitListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

namespace {

// The commits' metrics: how many, how long their writes took and how many records they held.
void CountCommit(bool ok, size_t records, int64_t nanos) {
  kyv::Telemetry& t = kyv::Telemetry::Get();
  // The static initializer declares the three families once, on the first commit.
  static const bool declared = [&t] {
    t.Declare("kyv_datastore_commits_total", kyv::Telemetry::Kind::kCounter,
              "Datastore commits, by outcome (ok, failed)");
    t.Declare("kyv_datastore_commit_duration_seconds", kyv::Telemetry::Kind::kHistogram,
              "Time a commit took to write its records to storage", kyv::Telemetry::CallSeconds());
    t.Declare("kyv_datastore_commit_records", kyv::Telemetry::Kind::kHistogram,
              "Records written by a commit",
              {1, 2, 5, 10, 50, 100, 500, 1000, 5000, 20000, 100000});
    return true;
  }();
  (void)declared;
  t.Add("kyv_datastore_commits_total", {{"outcome", ok ? "ok" : "failed"}});
  // A failed commit is counted, but its time and size are not observed.
  if (!ok) return;
  // A negative difference is clamped to zero; 2,500,000 ns is observed as 0.0025 s.
  t.Observe("kyv_datastore_commit_duration_seconds", {}, nanos < 0 ? 0 : nanos / 1e9);
  t.Observe("kyv_datastore_commit_records", {}, static_cast<double>(records));
}

}  // namespace

Syserr Datastore::ApplyCommit(const std::vector<kyv::WriteOp>& batch,
                              const std::vector<DbChange>& changes) {
  Syserr rc;
  const int64_t start_ns = kyv::GetClock().NowNanos();
  {
    // The scope closes right after Apply, so kStoreApply covers only the storage write, with the
    // record count as its bytes; listener time goes to kStoreCallbacks.
    kyv::WorkScope applying(kyv::WorkKind::kStoreApply, batch.size());
    rc = storage_->Apply(batch);
  }
  CountCommit(rc == SYSERR_SUCCESS, batch.size(), kyv::GetClock().NowNanos() - start_ns);
  // On failure, kept objects, key sets and listeners are all left untouched.
  if (rc != SYSERR_SUCCESS) {
    LOG(ERROR) << "datastore: commit of " << batch.size() << " changes failed (" << rc << ")";
    return rc;
  }
  if (!kept_.empty()) {
    // Every written or deleted index loses its kept messages, since they no longer match storage;
    // Transaction hands fresh ones over after the commit.
    for (const kyv::WriteOp& op : batch) DropKept(DbIndex(op.table, op.key));
  }
  TrackWrites(batch);
  // On a shared storage a put writes only its parts and keeps the stored others, which another
  // host may have changed since this one read them: listeners are told what is stored.
  std::vector<DbChange> stored_changes;
  std::vector<std::unique_ptr<Message>> reread;
  const std::vector<DbChange>* told = &changes;
  // Rereading needs batch and changes to pair up by position; otherwise listeners get the changes
  // as given.
  if (!storage_->WrittenByThisProcessOnly() && batch.size() == changes.size()) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const kyv::WriteOp& op = batch[i];
      // A half is "kept" when the put does not write it yet the change carries one, whose stored
      // version another host may have changed.
      const bool cfg_kept = (op.parts & kyv::WriteOp::kConfig) == 0 && changes[i].cfg != nullptr;
      const bool rt_kept = (op.parts & kyv::WriteOp::kRuntime) == 0 && changes[i].runtime != nullptr;
      if (op.kind != kyv::WriteOp::kPut || (!cfg_kept && !rt_kept)) continue;
      // Copied on first need only, so commits with nothing to reread pass their changes along
      // without a copy.
      if (told == &changes) {
        stored_changes = changes;
        told = &stored_changes;
      }
      std::unique_ptr<Message> cfg, rt;
      kyv::StoredObject stored;
      if (storage_->Get(op.table, op.key, &stored) != SYSERR_SUCCESS ||
          kyv::DecodeObject(changes[i].index, stored, &cfg, &rt) != SYSERR_SUCCESS) {
        continue;  // gone or unreadable meanwhile: the change feed brings what replaced it
      }
      // These point into messages that reread owns until this function returns, past every
      // OnCommit call.
      stored_changes[i].cfg = cfg.get();
      stored_changes[i].runtime = rt.get();
      reread.push_back(std::move(cfg));
      reread.push_back(std::move(rt));
    }
  }
  // Lives to the end of the function, so it times every listener call.
  kyv::WorkScope calling_back(kyv::WorkKind::kStoreCallbacks);
  // By position over the live list, so a listener removed meanwhile is never called.
  for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->OnCommit(*told);
  return SYSERR_SUCCESS;
}

void Datastore::KeepCommitted(const DbIndex& index, std::unique_ptr<Message> cfg,
                              std::unique_ptr<Message> runtime, size_t bytes) {
  // An object larger than the whole budget is never kept, and nothing is evicted for it.
  if (!keep_enabled_ || bytes > keep_budget_bytes_) return;
  // Dropping the old entry first keeps its bytes from being counted twice; its kept_order_ entry
  // goes stale.
  DropKept(index);
  // Evicts oldest first until the object fits: with a 64 KiB budget holding two 22 KiB objects, a
  // third would make 66 KiB, so the oldest goes.
  while (kept_bytes_ + bytes > keep_budget_bytes_ && !kept_order_.empty()) {
    auto [oldest, seq] = std::move(kept_order_.front());
    kept_order_.pop_front();
    auto it = kept_.find(oldest);
    // A matching seq marks a live entry; stale ones are just popped.
    if (it != kept_.end() && it->second.seq == seq) {
      kept_bytes_ -= it->second.bytes;
      kept_.erase(it);
    }
  }
  // A fresh seq per keep makes any older order entry for this index stale.
  kept_[index] = Kept{std::move(cfg), std::move(runtime), bytes, ++kept_seq_};
  kept_order_.emplace_back(index, kept_seq_);
  kept_bytes_ += bytes;
  // Entries of taken or dropped objects linger in the order until their turn; bound them.
  if (kept_order_.size() > 4 * kept_.size() + 1024) {
    std::deque<std::pair<DbIndex, uint64_t>> live;
    for (auto& entry : kept_order_) {
      auto it = kept_.find(entry.first);
      if (it != kept_.end() && it->second.seq == entry.second) live.push_back(std::move(entry));
    }
    kept_order_.swap(live);
  }
}

// Leaves the kept_order_ entry behind; the seq check skips it later.
void Datastore::DropKept(const DbIndex& index) {
  auto it = kept_.find(index);
  if (it == kept_.end()) return;
  kept_bytes_ -= it->second.bytes;
  kept_.erase(it);
}

void Datastore::DropAllKept() {
  kept_.clear();
  kept_order_.clear();
  kept_bytes_ = 0;
}

void Datastore::NotifyExternalChanges(const std::vector<DbChange>& changes) {
  for (const DbChange& c : changes) {
    // The whole table's key tracking is dropped, so it goes back to counting misses before it
    // lists the keys again.
    DropKept(c.index);
    table_keys_.erase(c.index.table());
  }
  // By position over the live list, as in ApplyCommit.
  for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->OnExternalCommit(changes);
}

bool Datastore::Watched(const std::string& table) const {
  for (DbCommitListener* l : listeners_) {
    if (l->Watches(table)) return true;
  }
  return false;
}

void Datastore::NotifyChangesMissed() {
  // After missed changes no cached state can be trusted, so both caches are cleared before
  // listeners read again.
  DropAllKept();
  table_keys_.clear();
  for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->OnChangesMissed();
}
