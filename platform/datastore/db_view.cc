/*
 * Reads go first to entries_, the view's record of each index it tracks, has found absent or has
 * changed; only after that do they go to committed storage through ReadCommitted. DbUpdate and
 * Track place objects in owned_ and add changed indexes to dirty_order_ in first-change order.
 * BuildCommit turns that order into storage ops and change records, and HandOverCommitted, once
 * the batch is committed, moves the written messages to the datastore. Replaced messages go to
 * retired_ rather than being freed. last_read_ links GetObjectFromDb to the
 * add_to_tracked_object_list call that follows it.
 */
#include "platform/datastore/db_view.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <set>

#include "platform/datastore/object_codec.h"

using google::protobuf::Message;

namespace {

// The halves a DbUpdate passes are the ones it writes; the half it leaves null keeps what is
// stored (on a storage shared by several hosts, as another host may have written it since).
uint8_t PartsPassed(const Message* cfg, const Message* runtime) {
  // For example, a null cfg with a runtime gives kRuntime alone, so a shared storage keeps its
  // stored configuration.
  return (cfg != nullptr ? kyv::WriteOp::kConfig : 0) |
         (runtime != nullptr ? kyv::WriteOp::kRuntime : 0);
}

// Adds the index value to the written parts when it comes from a written half: the runtime's
// when its type has the field, else the configuration's (as EncodeObject takes it).
uint8_t WithIndexValue(uint8_t parts, const Message* runtime) {
  const bool from_runtime =
      runtime != nullptr &&
      runtime->GetDescriptor()->FindFieldByName(kyv::kManagedObjectIdField) != nullptr;
  const uint8_t source = from_runtime ? kyv::WriteOp::kRuntime : kyv::WriteOp::kConfig;
  // A runtime-only write gives kRuntime|kIndexValue when the runtime type has
  // kManagedObjectIdField. Without that field it gives plain kRuntime, because the value would
  // come from the configuration half, which is not written.
  return (parts & source) != 0 ? parts | kyv::WriteOp::kIndexValue : parts;
}

}  // namespace

DbView::DbView(Transaction* txn, Datastore* db) : txn_(txn), db_(db) {}

DbView::~DbView() = default;

SvcObject* DbView::GetObject(const DbIndex& index) {
  auto it = entries_.find(index);
  // An entry may hold no object (found absent, or deleted without ever being tracked); both cases
  // return null.
  if (it == entries_.end() || it->second.state == State::kDelete) return nullptr;
  return it->second.obj;
}

Syserr DbView::GetObjectFromDb(const DbIndex& index, Message** obj, Message** obj_runtime,
                               bool /*unused*/) {
  // Cleared first so every failing return leaves both outputs null.
  if (obj != nullptr) *obj = nullptr;
  if (obj_runtime != nullptr) *obj_runtime = nullptr;
  std::unique_ptr<Message> cfg, rt;
  auto it = entries_.find(index);
  // A deletion recorded in this view hides the object, even though storage still holds it until
  // commit.
  if (it != entries_.end() && it->second.state == State::kDelete) return SYSERR_DB_OBJ_NOT_FOUND;
  if (it != entries_.end() && it->second.obj != nullptr) {
    const SvcObject* tracked = it->second.obj;
    // The caller gets copies. Changes it makes reach the view only through DbUpdate.
    if (tracked->obj() != nullptr) cfg = kyv::CloneMessage(*tracked->obj());
    if (tracked->obj_runtime() != nullptr) rt = kyv::CloneMessage(*tracked->obj_runtime());
  } else {
    if (db_ == nullptr) return SYSERR_DB_NOT_INITIALIZED;
    Syserr rc = ReadCommitted(index, &cfg, &rt);
    if (rc != SYSERR_SUCCESS) return rc;
  }
  // The raw pointers are kept before release, so add_to_tracked_object_list can recognize these
  // exact messages and reuse this index even when they name none themselves.
  last_read_ = LastRead{cfg.get(), rt.get(), index};
  if (obj != nullptr) *obj = cfg.release();
  if (obj_runtime != nullptr) *obj_runtime = rt.release();
  return SYSERR_SUCCESS;
}

Syserr DbView::ReadCommitted(const DbIndex& index, std::unique_ptr<Message>* cfg,
                             std::unique_ptr<Message>* rt) {
  auto it = entries_.find(index);
  // This view already found the key absent, so storage is not asked again.
  if (it != entries_.end() && it->second.absent_in_storage) return SYSERR_DB_OBJ_NOT_FOUND;
  TableMisses& misses = misses_[index.table()];
  // Once the table is listed, a key missing from the list is answered absent with no storage read.
  // A listed key is still read, as present-7 is in the tests.
  Syserr rc = misses.listed && misses.keys.count(index.key()) == 0
                  ? SYSERR_DB_OBJ_NOT_FOUND
                  : db_->Read(index, cfg, rt);
  // Success and errors other than not-found return here without creating an entry.
  if (rc != SYSERR_DB_OBJ_NOT_FOUND) return rc;
  // Creates an entry with no object if needed. This makes later reads skip storage, and
  // BuildCommit passes it on as absent_when_read.
  if (it == entries_.end()) it = entries_.emplace(index, Entry()).first;
  it->second.absent_in_storage = true;
  // A datastore that tracks keys answers absent ones itself, across transactions.
  if (!misses.listed && !db_->TracksKeys() && ++misses.count >= kListAfterMisses) {
    std::vector<std::string> keys;
    // If listing fails, listed stays false and each later miss, already past the threshold, tries
    // to list again.
    if (db_->GetKeyList(index.table(), &keys) == SYSERR_SUCCESS) {
      misses.keys.reserve(keys.size());
      for (std::string& key : keys) misses.keys.insert(std::move(key));
      misses.listed = true;
    }
  }
  return rc;
}

SvcObject* DbView::Track(const DbIndex& index, std::unique_ptr<SvcObject> obj) {
  SvcObject* raw = obj.get();
  // Marks the object owned, so a second handover through add_to_tracked_object_list is ignored
  // instead of freeing it twice.
  raw->owned_by_view_ = true;
  owned_.push_back(std::move(obj));
  if (raw->transaction() == nullptr) raw->set_transaction(txn_);
  raw->set_index(index);
  // Replaces any earlier object under the index. The earlier one stays in owned_, so pointers to
  // it stay valid.
  entries_[index].obj = raw;
  return raw;
}

void DbView::add_to_tracked_object_list(SvcObject* obj) {
  // A second handover of a view-owned object is ignored, as the test's re-add of GetObject's
  // result shows.
  if (obj == nullptr || obj->owned_by_view_) return;
  std::unique_ptr<SvcObject> owned(obj);
  DbIndex index = obj->index();
  if (index.empty()) {
    const LastRead& lr = last_read_;
    bool has_any = obj->obj() != nullptr || obj->obj_runtime() != nullptr;
    bool cfg_ok = obj->obj() == nullptr || obj->obj() == lr.cfg;
    bool rt_ok = obj->obj_runtime() == nullptr || obj->obj_runtime() == lr.runtime;
    // has_any stops an object with no messages from matching a LastRead whose pointers are null.
    if (has_any && cfg_ok && rt_ok) index = lr.index;
  }
  if (index.empty()) index = obj->DerivedIndex();
  // Cleared on every path, so an old read cannot name a later, unrelated object.
  last_read_ = LastRead();
  // Still owned and freed with the view, but absent from entries_, so no lookup finds it.
  if (index.empty()) {
    LOG(WARNING) << "datastore: tracking an object that names no index; it cannot be found";
    if (obj->transaction() == nullptr) obj->set_transaction(txn_);
    obj->owned_by_view_ = true;
    owned_.push_back(std::move(owned));
    return;
  }
  Track(index, std::move(owned));
}

void DbView::MarkDirty(const DbIndex& index, Entry* entry, State state, uint8_t parts) {
  entry->state = state;
  // After a deletion in this view, a write makes the whole object again.
  entry->parts = state == State::kDelete ? kyv::WriteOp::kAllParts : entry->parts | parts;
  // listed keeps one dirty_order_ slot per index, fixed at its first change: b, a, b, a, c commit
  // as b, a, c.
  if (!entry->listed) {
    entry->listed = true;
    dirty_order_.push_back(index);
  }
}

void DbView::Retire(std::unique_ptr<Message>* slot) {
  // Callers may still hold the old message: keep it alive until the transaction ends.
  if (*slot) retired_.push_back(std::move(*slot));
}

void DbView::AssignHalf(std::unique_ptr<Message>* slot, const Message* passed) {
  // Passing the tracked message itself copies nothing; DbUpdate still marks it dirty.
  if (passed == nullptr || slot->get() == passed) return;
  // Same type: copied in place, so existing pointers to the tracked message see the new content. A
  // different type gets a fresh clone, and the old message is retired.
  if (*slot && (*slot)->GetDescriptor() == passed->GetDescriptor()) {
    (*slot)->CopyFrom(*passed);
    return;
  }
  Retire(slot);
  *slot = kyv::CloneMessage(*passed);
}

Syserr DbView::DbUpdate(const DbIndex& index, const Message* cfg, const Message* runtime, bool del,
                        bool, bool) {
  if (index.empty()) {
    LOG(ERROR) << "datastore: DbUpdate with an empty index (table '" << index.table() << "')";
    return SYSERR_INVALID_ARG;
  }
  if (db_ == nullptr) return SYSERR_DB_NOT_INITIALIZED;
  auto it = entries_.find(index);
  if (del) {
    // A deletion needs no object. Any tracked object stays owned, so messages already handed out
    // remain valid.
    Entry& e = it != entries_.end() ? it->second : entries_[index];
    MarkDirty(index, &e, State::kDelete, kyv::WriteOp::kAllParts);
    return SYSERR_SUCCESS;
  }

  SvcObject* tracked = it != entries_.end() ? it->second.obj : nullptr;
  if (tracked != nullptr && it->second.state == State::kDelete) {
    // Written again after its deletion in this view: the halves not passed are now absent.
    if (cfg == nullptr) Retire(&tracked->obj_);
    if (runtime == nullptr) Retire(&tracked->obj_runtime_);
  }
  if (tracked == nullptr) {
    // Not tracked yet: start from the committed object when a half is to be kept.
    std::unique_ptr<Message> base_cfg, base_rt;
    bool deleted_here = it != entries_.end() && it->second.state == State::kDelete;
    // When both halves are given, or the object was deleted here, nothing is read from storage.
    if ((cfg == nullptr || runtime == nullptr) && !deleted_here) {
      Syserr rc = ReadCommitted(index, &base_cfg, &base_rt);
      // Not-found is acceptable when a half is given; the missing half is simply absent.
      if (rc != SYSERR_SUCCESS && rc != SYSERR_DB_OBJ_NOT_FOUND) return rc;
      if (rc == SYSERR_DB_OBJ_NOT_FOUND && cfg == nullptr && runtime == nullptr) return rc;
    }
    // Deleted in this view and given nothing: the object exists nowhere, even though storage still
    // has it.
    if (cfg == nullptr && runtime == nullptr && deleted_here) return SYSERR_DB_OBJ_NOT_FOUND;
    auto fresh = std::make_unique<SvcObject>(false);
    fresh->obj_ = cfg != nullptr ? kyv::CloneMessage(*cfg) : std::move(base_cfg);
    fresh->obj_runtime_ = runtime != nullptr ? kyv::CloneMessage(*runtime) : std::move(base_rt);
    Track(index, std::move(fresh));
    // Parts come only from the halves passed, so a half copied from storage is not rewritten.
    MarkDirty(index, &entries_[index], State::kPut, PartsPassed(cfg, runtime));
    return SYSERR_SUCCESS;
  }

  // Nothing is passed and the tracked object has no halves left (for example, both retired after a
  // deletion): there is nothing to write.
  if (cfg == nullptr && runtime == nullptr && tracked->obj() == nullptr &&
      tracked->obj_runtime() == nullptr) {
    return SYSERR_DB_OBJ_NOT_FOUND;
  }
  AssignHalf(&tracked->obj_, cfg);
  AssignHalf(&tracked->obj_runtime_, runtime);
  MarkDirty(index, &it->second, State::kPut, PartsPassed(cfg, runtime));
  return SYSERR_SUCCESS;
}

Syserr DbView::GetAllObjects(const std::string& table, std::vector<DbIndex>* indexes) {
  indexes->clear();
  if (db_ == nullptr) return SYSERR_DB_NOT_INITIALIZED;
  // std::set keeps keys sorted. Entries found absent add nothing, because they hold no object and
  // are not deleted. Example: committed a, b, c, with b deleted and d written, gives a, c, d.
  std::set<std::string> keys;
  Syserr rc = db_->GetKeys(table, &keys);
  if (rc != SYSERR_SUCCESS) return rc;
  for (const auto& [index, entry] : entries_) {
    if (index.table() != table) continue;
    if (entry.state == State::kDelete) {
      keys.erase(index.key());
    } else if (entry.obj != nullptr) {
      keys.insert(index.key());
    }
  }
  indexes->reserve(keys.size());
  for (const std::string& key : keys) indexes->emplace_back(table, key);
  return SYSERR_SUCCESS;
}

Syserr DbView::GetObjects(const std::string& table, std::vector<SvcObject*>* objects) {
  objects->clear();
  std::vector<std::pair<const std::string*, SvcObject*>> found;
  for (const auto& [index, entry] : entries_) {
    if (index.table() == table && entry.state != State::kDelete && entry.obj != nullptr) {
      found.emplace_back(&index.key(), entry.obj);
    }
  }
  // entries_ is unordered, so keys are sorted here. The key pointers stay valid because nothing is
  // inserted during the call.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  objects->reserve(found.size());
  for (const auto& f : found) objects->push_back(f.second);
  return SYSERR_SUCCESS;
}

int DbView::CacheSubTree(const DbIndex& index, const std::vector<DbIndex>& indexes,
                         int /*direction*/, const std::string& /*lock_mode*/) {
  std::vector<DbIndex> wanted{index};
  wanted.insert(wanted.end(), indexes.begin(), indexes.end());
  for (const DbIndex& idx : wanted) {
    // A key deleted in this view is not returned by GetObject, so GetObjectFromDb reports
    // not-found and the call returns 1.
    if (GetObject(idx) != nullptr) continue;
    Message* cfg = nullptr;
    Message* rt = nullptr;
    Syserr rc = GetObjectFromDb(idx, &cfg, &rt);
    if (rc != SYSERR_SUCCESS) {
      LOG(WARNING) << "datastore: cannot load " << idx.table() << "/" << idx.key() << " (" << rc
                   << ")";
      // Stops at the first failure; objects loaded before it stay tracked.
      return 1;
    }
    auto obj = std::make_unique<SvcObject>(false);
    obj->set_obj(cfg, rt);
    Track(idx, std::move(obj));
    // These messages are now tracked, so they must not lend their index to a later
    // add_to_tracked_object_list.
    last_read_ = LastRead();
  }
  return 0;
}

void DbView::BuildCommit(int64_t write_time, std::vector<kyv::WriteOp>* batch,
                         std::vector<DbChange>* changes) const {
  batch->clear();
  changes->clear();
  batch->reserve(dirty_order_.size());
  changes->reserve(dirty_order_.size());
  for (const DbIndex& index : dirty_order_) {
    const Entry& e = entries_.at(index);
    if (e.state == State::kClean) continue;
    kyv::WriteOp op;
    op.table = index.table();
    op.key = index.key();
    DbChange change;
    change.index = index;
    if (e.state == State::kDelete) {
      op.kind = kyv::WriteOp::kDelete;
      change.deleted = true;
    } else {
      op.kind = kyv::WriteOp::kPut;
      // Each object is serialized once, however many times DbUpdate marked it.
      kyv::EncodeObject(e.obj->obj(), e.obj->obj_runtime(), &op.object);
      op.parts = WithIndexValue(e.parts, e.obj->obj_runtime());
      op.object.write_time = write_time;
      op.absent_when_read = e.absent_in_storage;
      // These pointers are valid until HandOverCommitted moves the messages or the view is
      // destroyed.
      change.cfg = e.obj->obj();
      change.runtime = e.obj->obj_runtime();
    }
    batch->push_back(std::move(op));
    changes->push_back(std::move(change));
  }
}

void DbView::HandOverCommitted(const std::vector<kyv::WriteOp>& batch) {
  if (db_ == nullptr || !db_->KeepsCommitted()) return;
  for (const kyv::WriteOp& op : batch) {
    if (op.kind != kyv::WriteOp::kPut) continue;
    auto it = entries_.find(DbIndex(op.table, op.key));
    // Created by this transaction: a record made once (a discovered VM) is seldom read again
    // soon; records read, changed and written back are the ones a discovery reads again.
    if (it == entries_.end() || it->second.obj == nullptr || it->second.absent_in_storage) continue;
    SvcObject* obj = it->second.obj;
    // Moves both halves out, leaving the tracked object empty. The size passed is the serialized
    // byte count of the put.
    db_->KeepCommitted(it->first, std::move(obj->obj_), std::move(obj->obj_runtime_),
                       op.object.cfg_bytes.size() + op.object.rt_bytes.size());
  }
}
