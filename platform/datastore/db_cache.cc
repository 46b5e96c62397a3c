/*
 * Keeps cached objects in step with committed datastore changes. CreateCache lists and reads a
 * table, restoring each record through the factory into objects_. OnCommit copies the changes of
 * watched tables and posts them to the I/O context, where Deliver turns them into updates,
 * creations or deletions. OnChangesMissed posts a Reread that turns the current storage contents
 * into the same kind of pending changes. All posted work checks a weak_ptr to alive_, so it does
 * nothing once the cache is gone.
 */
#include "platform/datastore/db_cache.h"

#include <glog/logging.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/datastore/object_codec.h"

using google::protobuf::Message;

DbCache* DbCache::g_db_cache_ = nullptr;

DbCachedObject::DbCachedObject(const DbIndex& index, const Message* cfg, const Message* runtime)
    : index_(index) {
  // Qualified so the base copy is made; an override would not be reached from a constructor
  // anyway.
  DbCachedObject::OnUpdate(cfg, runtime);
}

DbCachedObject::~DbCachedObject() = default;

void DbCachedObject::OnUpdate(const Message* cfg, const Message* runtime) {
  cfg_ = cfg != nullptr ? kyv::CloneMessage(*cfg) : nullptr;
  runtime_ = runtime != nullptr ? kyv::CloneMessage(*runtime) : nullptr;
}

void DbObjectFactory::RegisterRestoreCallback(const std::string& table, DbRestoreCallback cb) {
  restore_[table] = std::move(cb);
}

void DbObjectFactory::RegisterDeleteCallback(const std::string& table, DbDeleteCallback cb) {
  delete_[table] = std::move(cb);
}

std::unique_ptr<DbCachedObject> DbObjectFactory::Restore(const DbIndex& index, const Message* cfg,
                                                         const Message* runtime) const {
  auto it = restore_.find(index.table());
  // A registered but empty std::function counts as no callback, so a plain DbCachedObject is made.
  if (it == restore_.end() || !it->second) {
    return std::make_unique<DbCachedObject>(index, cfg, runtime);
  }
  return it->second(index, cfg, runtime);
}

void DbObjectFactory::NotifyDelete(const DbIndex& index) const {
  auto it = delete_.find(index.table());
  if (it != delete_.end() && it->second) it->second(index);
}

DbCache::DbCache(Datastore* db, boost::asio::io_context* io)
    : db_(db), io_(io), alive_(std::make_shared<char>(0)) {
  if (db_ != nullptr) db_->AddCommitListener(this);
}

DbCache::~DbCache() {
  if (db_ != nullptr) db_->RemoveCommitListener(this);
  if (g_db_cache_ == this) g_db_cache_ = nullptr;
}

DbCachedObject* DbCache::Find(const DbIndex& index) const {
  auto it = objects_.find(index);
  return it == objects_.end() ? nullptr : it->second.get();
}

void DbCache::Upsert(const DbIndex& index, const Message* cfg, const Message* runtime) {
  auto it = objects_.find(index);
  if (it != objects_.end()) {
    it->second->OnUpdate(cfg, runtime);
    return;
  }
  std::unique_ptr<DbCachedObject> obj = factory_.Restore(index, cfg, runtime);
  // A declined record leaves no entry, so its next write calls Restore again.
  if (obj != nullptr) objects_[index] = std::move(obj);
}

Syserr DbCache::CreateCache(const std::string& table, bool, bool) {
  // Checked before the null datastore, so a repeat call succeeds without any reads.
  if (IsWatched(table)) return SYSERR_SUCCESS;
  if (db_ == nullptr) return SYSERR_DB_NOT_INITIALIZED;
  std::set<std::string> keys;
  Syserr rc = db_->GetKeys(table, &keys);
  if (rc != SYSERR_SUCCESS) {
    LOG(ERROR) << "datastore cache: cannot list table " << table << " (" << rc << ")";
    return rc;
  }
  // The table is watched even if some reads below fail; only the first failing code is kept in
  // result.
  watched_.insert(table);
  Syserr result = SYSERR_SUCCESS;
  for (const std::string& key : keys) {
    DbIndex index(table, key);
    std::unique_ptr<Message> cfg, runtime;
    rc = db_->Read(index, &cfg, &runtime);
    if (rc != SYSERR_SUCCESS) {
      LOG(ERROR) << "datastore cache: skipping " << table << "/" << key << " (" << rc << ")";
      if (result == SYSERR_SUCCESS) result = rc;
      continue;
    }
    Upsert(index, cfg.get(), runtime.get());
  }
  return result;
}

void DbCache::OnCommit(const std::vector<DbChange>& changes) {
  // The messages are cloned because delivery runs later on the I/O context, after this call has
  // returned; the shared_ptr lets the posted lambda be copied.
  auto pending = std::make_shared<std::vector<Pending>>();
  for (const DbChange& c : changes) {
    if (!IsWatched(c.index.table())) continue;
    Pending p;
    p.index = c.index;
    p.deleted = c.deleted;
    if (c.cfg != nullptr) p.cfg = kyv::CloneMessage(*c.cfg);
    if (c.runtime != nullptr) p.runtime = kyv::CloneMessage(*c.runtime);
    pending->push_back(std::move(p));
  }
  if (!pending->empty()) Post(std::move(pending));
}

void DbCache::Post(std::shared_ptr<std::vector<Pending>> pending) {
  if (io_ == nullptr) {
    LOG(ERROR) << "datastore cache: no I/O context; " << pending->size() << " changes dropped";
    return;
  }
  std::weak_ptr<char> alive = alive_;
  // The raw this is used only after lock() succeeds; the destructor releases alive_, so later runs
  // return at once.
  boost::asio::post(*io_, [this, alive, pending]() {
    if (alive.lock() == nullptr) return;
    Deliver(pending.get());
  });
}

void DbCache::OnChangesMissed() {
  if (io_ == nullptr) return;
  std::weak_ptr<char> alive = alive_;
  boost::asio::post(*io_, [this, alive]() {
    if (alive.lock() != nullptr) Reread();
  });
}

void DbCache::Reread() {
  std::vector<Pending> pending;
  for (const std::string& table : watched_) {
    std::set<std::string> keys;
    if (db_->GetKeys(table, &keys) != SYSERR_SUCCESS) {
      LOG(ERROR) << "datastore cache: cannot reread table " << table;
      continue;
    }
    // Cached objects of this table whose key is no longer listed become deletions before the
    // stored keys are read.
    for (const auto& [index, obj] : objects_) {
      if (index.table() == table && keys.count(index.key()) == 0) {
        Pending p;
        p.index = index;
        p.deleted = true;
        pending.push_back(std::move(p));
      }
    }
    for (const std::string& key : keys) {
      Pending p;
      p.index = DbIndex(table, key);
      // A key that cannot be read is skipped, so its cached object, if any, stays unchanged.
      if (db_->Read(p.index, &p.cfg, &p.runtime) == SYSERR_SUCCESS) pending.push_back(std::move(p));
    }
  }
  LOG(INFO) << "datastore cache: reread " << watched_.size() << " tables after missed changes";
  // Reread already runs on the I/O context, so it delivers directly instead of posting.
  Deliver(&pending);
}

void DbCache::Deliver(std::vector<Pending>* changes) {
  for (Pending& c : *changes) {
    if (!c.deleted) {
      // Taken before Upsert, so OnCreate runs only when this change restored a new object; if the
      // restore callback declined, Find stays null and nothing is called.
      const bool existed = Find(c.index) != nullptr;
      Upsert(c.index, c.cfg.get(), c.runtime.get());
      if (DbCachedObject* created = existed ? nullptr : Find(c.index)) created->OnCreate();
      continue;
    }
    auto it = objects_.find(c.index);
    if (it != objects_.end()) {
      std::unique_ptr<DbCachedObject> gone = std::move(it->second);
      objects_.erase(it);
      gone->OnDelete();
    }
    // Runs even when nothing was cached, for example for a record the restore callback declined.
    factory_.NotifyDelete(c.index);
  }
}
