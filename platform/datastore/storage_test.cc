// Contract tests run against every Storage implementation.
#include "platform/datastore/storage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/datastore/datastore_testing.h"

namespace kyv {
namespace {

// A runtime-only object: cfg_type stays empty, so the config half counts as absent, and an empty
// mor means no index entry.
StoredObject Obj(const std::string& rt_bytes, const std::string& mor = "", int64_t t = 100) {
  StoredObject o;
  o.rt_type = "DsWidgetRuntime";
  o.rt_bytes = rt_bytes;
  o.write_time = t;
  o.managed_object_id = mor;
  return o;
}

// Aggregate initialization leaves parts at kAllParts and absent_when_read false.
WriteOp Put(const std::string& table, const std::string& key, StoredObject o) {
  return WriteOp{WriteOp::kPut, table, key, std::move(o)};
}

WriteOp Del(const std::string& table, const std::string& key) {
  return WriteOp{WriteOp::kDelete, table, key, StoredObject()};
}

// Checks ListKeyNames against ListKeys on every call, so both the default listing and any override
// are exercised.
std::vector<std::string> Keys(Storage* s, const std::string& table) {
  std::vector<KeyTime> kt;
  EXPECT_EQ(s->ListKeys(table, &kt), SYSERR_SUCCESS);
  std::vector<std::string> keys;
  for (const KeyTime& k : kt) keys.push_back(k.key);
  // Listing the keys alone gives the same keys in the same order.
  std::vector<std::string> names;
  EXPECT_EQ(s->ListKeyNames(table, &names), SYSERR_SUCCESS);
  EXPECT_EQ(names, keys);
  return keys;
}

class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test gets a fresh storage from the backend named by the test parameter.
  void SetUp() override {
    KYV_SKIP_IF_UNAVAILABLE(backend_);
    storage_ = backend_.OpenStorage();
    ASSERT_NE(storage_, nullptr);
  }
  testing::TestBackend backend_{GetParam()};
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageTest, PutGetListOverwriteDelete) {
  StoredObject both;
  both.cfg_type = "DsWidget";
  // The explicit length 3 keeps the embedded NUL, which the char* constructor alone would treat as
  // the end.
  both.cfg_bytes = std::string("\0\x01\xff", 3);  // bytes survive as they are
  both.rt_type = "DsWidgetRuntime";
  both.write_time = 42;
  ASSERT_EQ(storage_->Apply(
                {Put("a", "k2", Obj("two")), Put("a", "k1", both), Put("b", "k0", Obj("other"))}),
            SYSERR_SUCCESS);
  // Keys come back in key order, not insertion order, and b's key stays in table b.
  EXPECT_EQ(Keys(storage_.get(), "a"), (std::vector<std::string>{"k1", "k2"}));

  StoredObject got;
  ASSERT_EQ(storage_->Get("a", "k1", &got), SYSERR_SUCCESS);
  EXPECT_EQ(got.cfg_type, "DsWidget");
  EXPECT_EQ(got.cfg_bytes, std::string("\0\x01\xff", 3));
  EXPECT_EQ(got.rt_type, "DsWidgetRuntime");
  // A half with a type but empty bytes stays present, as distinct from an absent half.
  EXPECT_EQ(got.rt_bytes, "");
  EXPECT_EQ(got.write_time, 42);

  // Overwrite, delete, and delete of an absent key, in one batch.
  ASSERT_EQ(storage_->Apply({Put("a", "k1", Obj("new", "", 7)), Del("a", "k2"), Del("a", "zz")}),
            SYSERR_SUCCESS);
  ASSERT_EQ(storage_->Get("a", "k1", &got), SYSERR_SUCCESS);
  // A put replaces the whole object, so k1's old config half is gone.
  EXPECT_EQ(got.cfg_type, "");
  EXPECT_EQ(got.rt_bytes, "new");
  EXPECT_EQ(got.write_time, 7);
  EXPECT_EQ(storage_->Get("a", "k2", &got), SYSERR_DB_OBJ_NOT_FOUND);
  EXPECT_EQ(Keys(storage_.get(), "a"), (std::vector<std::string>{"k1"}));
  // A table that was never written lists as empty, with success.
  EXPECT_EQ(Keys(storage_.get(), "none"), (std::vector<std::string>{}));
}

TEST_P(StorageTest, OpsOnOneKeyApplyInBatchOrder) {
  ASSERT_EQ(storage_->Apply({Put("a", "gone", Obj("x")), Put("a", "back", Obj("old"))}),
            SYSERR_SUCCESS);
  // Traced in order: gone is put then deleted, so both it and its vm-1 entry vanish. back is
  // deleted then put, so it holds new. twice is put twice, so the last put wins, with vm-3.
  ASSERT_EQ(storage_->Apply({Put("a", "gone", Obj("y", "vm-1")), Del("a", "gone"),
                             Del("a", "back"), Put("a", "back", Obj("new", "vm-2")),
                             Put("a", "twice", Obj("1")), Put("a", "twice", Obj("2", "vm-3"))}),
            SYSERR_SUCCESS);
  EXPECT_EQ(Keys(storage_.get(), "a"), (std::vector<std::string>{"back", "twice"}));
  StoredObject got;
  ASSERT_EQ(storage_->Get("a", "back", &got), SYSERR_SUCCESS);
  EXPECT_EQ(got.rt_bytes, "new");
  ASSERT_EQ(storage_->Get("a", "twice", &got), SYSERR_SUCCESS);
  EXPECT_EQ(got.rt_bytes, "2");
  std::string key;
  EXPECT_EQ(storage_->LookupManagedObjectId("a", "vm-1", &key), SYSERR_DB_OBJ_NOT_FOUND);
  ASSERT_EQ(storage_->LookupManagedObjectId("a", "vm-3", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "twice");
}

TEST_P(StorageTest, LargeBatchAndByteOrderedKeys) {
  // Big enough to be sent in several pieces; keys whose order differs between byte order and
  // natural-language collations.
  std::vector<WriteOp> batch;
  // 6000 rows of about 404 bytes each, roughly 2.4 MB in one batch.
  const std::string payload(400, '\x7f');
  for (int i = 0; i < 6000; ++i) {
    batch.push_back(Put("vm", "k" + std::to_string(i), Obj(payload + std::to_string(i))));
  }
  batch.push_back(Put("vm", "B", Obj("")));
  batch.push_back(Put("vm", "a", Obj("")));
  batch.push_back(Put("vm", "_", Obj("")));
  ASSERT_EQ(storage_->Apply(batch), SYSERR_SUCCESS);
  std::vector<std::string> keys = Keys(storage_.get(), "vm");
  ASSERT_EQ(keys.size(), 6003u);
  // In bytes, 'B' (0x42) < '_' (0x5F) < 'a' (0x61) < 'k' (0x6B), so these three come before the
  // 6000 k keys.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"B", "_", "a"}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  StoredObject got;
  ASSERT_EQ(storage_->Get("vm", "k5999", &got), SYSERR_SUCCESS);
  EXPECT_EQ(got.rt_bytes, payload + "5999");
}

TEST_P(StorageTest, ManagedObjectIdIndex) {
  // z and b share vm-1, c has no id, and vm-9 lives only in table host.
  ASSERT_EQ(storage_->Apply({Put("vm", "z", Obj("", "vm-1")), Put("vm", "b", Obj("", "vm-1")),
                             Put("vm", "c", Obj("", "")), Put("host", "h", Obj("", "vm-9"))}),
            SYSERR_SUCCESS);
  std::string key;
  // Two keys share a value: the smallest is returned.
  ASSERT_EQ(storage_->LookupManagedObjectId("vm", "vm-1", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "b");
  // Values are per table, and an empty value is not indexed.
  EXPECT_EQ(storage_->LookupManagedObjectId("vm", "vm-9", &key), SYSERR_DB_OBJ_NOT_FOUND);
  EXPECT_EQ(storage_->LookupManagedObjectId("vm", "", &key), SYSERR_DB_OBJ_NOT_FOUND);

  // Once b is gone, z is the only key with vm-1, and so the smallest.
  ASSERT_EQ(storage_->Apply({Del("vm", "b")}), SYSERR_SUCCESS);
  ASSERT_EQ(storage_->LookupManagedObjectId("vm", "vm-1", &key), SYSERR_SUCCESS);
  EXPECT_EQ(key, "z");
}

// A rewritten row: its new content is stored and the index follows its managed-object id,
// whether the id stays, changes or goes, and whether or not the writer believed it absent.
TEST_P(StorageTest, RewritingAStoredRowKeepsTheIndexCurrent) {
  struct Step {
    const char* mor;
    bool absent_when_read;
  };
  // The steps are: the same id twice, a change to vm-2, vm-2 again with a wrong absent hint (the
  // row exists and must still be replaced), the id cleared, then vm-3 set under the hint.
  const Step steps[] = {{"vm-1", false}, {"vm-1", false}, {"vm-2", false},
                        {"vm-2", true},  {"", false},     {"vm-3", true}};
  std::string previous;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("step ") + std::to_string(n) + ", id '" + step.mor + "'");
    WriteOp put = Put("vm", "a", Obj("content-" + std::to_string(n), step.mor, 100 + n));
    put.absent_when_read = step.absent_when_read;
    ASSERT_EQ(storage_->Apply({put}), SYSERR_SUCCESS);
    StoredObject got;
    ASSERT_EQ(storage_->Get("vm", "a", &got), SYSERR_SUCCESS);
    EXPECT_EQ(got.rt_bytes, "content-" + std::to_string(n));
    EXPECT_EQ(got.write_time, 100 + n);
    EXPECT_EQ(got.managed_object_id, step.mor);
    EXPECT_EQ(Keys(storage_.get(), "vm"), std::vector<std::string>{"a"});
    std::string key;
    // An empty id is not indexed, so there is nothing to look up.
    if (*step.mor != '\0') {
      ASSERT_EQ(storage_->LookupManagedObjectId("vm", step.mor, &key), SYSERR_SUCCESS);
      EXPECT_EQ(key, "a");
    }
    // When the id changes or is cleared, the previous value must stop resolving to a.
    if (!previous.empty() && previous != step.mor) {
      EXPECT_EQ(storage_->LookupManagedObjectId("vm", previous, &key), SYSERR_DB_OBJ_NOT_FOUND);
    }
    previous = step.mor;
    ++n;
  }
}

// Runs every test once for each backend that AllBackends returns.
INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(testing::AllBackends()));

}  // namespace
}  // namespace kyv
