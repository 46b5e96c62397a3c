// Helpers shared by the datastore's tests: temporary directories, backends by name (memory,
// SQLite, PostgreSQL), storage wrappers that fail or record batches, and widget records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"
#include "platform/datastore/ds_widget.pb.h"
#include "platform/datastore/memory_storage.h"
#include "platform/datastore/pg_testing.h"
#include "platform/datastore/postgres_storage.h"
#include "platform/datastore/sqlite_storage.h"

namespace kyv {
namespace testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kyv-ds-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Forwards to another storage; Apply can be made to fail and records every batch it passes on.
class WrappedStorage : public Storage {
 public:
  explicit WrappedStorage(std::unique_ptr<Storage> inner) : inner_(std::move(inner)) {}
  Syserr Get(const std::string& t, const std::string& k, StoredObject* out) override {
    ++gets;
    return inner_->Get(t, k, out);
  }
  Syserr ListKeys(const std::string& t, std::vector<KeyTime>* out) override {
    ++lists;
    return inner_->ListKeys(t, out);
  }
  Syserr LookupManagedObjectId(const std::string& t, const std::string& v,
                               std::string* k) override {
    return inner_->LookupManagedObjectId(t, v, k);
  }
  Syserr Apply(const std::vector<WriteOp>& batch) override {
    if (fail_apply) return SYSERR_DB_TXN_FAILURE;
    batches.push_back(batch);
    return inner_->Apply(batch);
  }
  bool WrittenByThisProcessOnly() const override { return sole_writer; }
  bool fail_apply = false;
  bool sole_writer = false;  // as the wrapped storage of a single process
  int gets = 0;
  int lists = 0;
  std::vector<std::vector<WriteOp>> batches;

 private:
  std::unique_ptr<Storage> inner_;
};

// The backends every storage and datastore contract test runs on.
inline const std::vector<std::string>& AllBackends() {
  static const std::vector<std::string> kAll = {"memory", "sqlite", "postgresql"};
  return kAll;
}

// One test's backend by name ("memory", "sqlite" in a temp dir, "postgresql" in a schema of its
// own on the test server). Keep it alive as long as what it opened.
class TestBackend {
 public:
  explicit TestBackend(std::string name) : name_(std::move(name)) {
    if (name_ == "postgresql") schema_ = std::make_unique<PgTestSchema>();
  }
  // True for "postgresql" when there is no test server: the test should GTEST_SKIP().
  bool Unavailable() const { return name_ == "postgresql" && !schema_->ok(); }
  // A new storage on the backend (for sqlite and postgresql, each sees what the others wrote).
  // Null, with a test failure, when it cannot be opened.
  std::unique_ptr<Storage> OpenStorage() {
    std::string err;
    std::unique_ptr<Storage> s;
    if (name_ == "memory") {
      s = std::make_unique<MemoryStorage>();
    } else if (name_ == "sqlite") {
      s = SqliteStorage::Open(dir_.File("store.db"), &err);
    } else if (name_ == "postgresql") {
      s = PostgresStorage::Open(schema_->Options(), &err);
    } else {
      err = "unknown backend " + name_;
    }
    EXPECT_NE(s, nullptr) << err;
    return s;
  }
  std::unique_ptr<Datastore> OpenDatastore() {
    std::unique_ptr<Storage> s = OpenStorage();
    return s != nullptr ? std::make_unique<Datastore>(std::move(s)) : nullptr;
  }
  const TempDir& dir() const { return dir_; }
  // The PostgreSQL schema; null for other backends.
  const PgTestSchema* schema() const { return schema_.get(); }

 private:
  std::string name_;
  TempDir dir_;
  std::unique_ptr<PgTestSchema> schema_;
};

// Skips the running test when its backend has no server.
#define KYV_SKIP_IF_UNAVAILABLE(backend)                                          \
  do {                                                                           \
    if ((backend).Unavailable()) GTEST_SKIP() << ::kyv::testing::kNoPgServer; \
  } while (0)

inline DsWidgetRuntime Widget(const std::string& uuid, const std::string& mor = "",
                              const std::string& name = "") {
  DsWidgetRuntime w;
  w.set_uuid(uuid);
  if (!mor.empty()) w.set_managed_object_id(mor);
  w.set_name(name.empty() ? "name-" + uuid : name);
  return w;
}

}  // namespace testing
}  // namespace kyv
