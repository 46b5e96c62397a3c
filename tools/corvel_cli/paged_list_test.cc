/*
 * Tests the paged listing helpers against a fake admin host that cuts each listing into pages of
 * three with the real page cursor. One test checks that seven records come back whole and in order
 * over three calls, for both the record-text listing and the runtime datastore dump, and that the
 * record the host reports as skipped is named on standard error. The other makes the host hand
 * back the first page's token forever and checks that the listing fails after its second call.
 */
#include "tools/corvel_cli/paged_list.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "platform/common/page_cursor.h"
#include "proto/admin.pb.h"

namespace {

// A host whose listings come in pages of three, cut by the real cursor; `stuck` makes it hand
// back the first page's token forever.
class PagingHost : public AdminClient {
 public:
  PagingHost() : AdminClient("", 0) {}

  bool CallMethod(const google::protobuf::MethodDescriptor* method,
                  const google::protobuf::Message& request, google::protobuf::Message* response,
                  int, CliError*) override {
    ++calls;
    kyv::PageLimits limits;
    limits.max_records = 3;
    // The byte limits are set far above what seven small records take, so only max_records cuts a
    // page: seven records give pages of 3, 3 and 1.
    limits.max_bytes = limits.max_record_bytes = 1 << 20;
    std::vector<std::string> keys;
    // std::map iterates in key order, so the keys run "t-1" to "t-7".
    for (const auto& [k, v] : records) keys.push_back(k);
    if (method->name() == "ListObjects") {
      const auto& req = static_cast<const ConfigListReq&>(request);
      auto* rsp = static_cast<ConfigListRsp*>(response);
      sizes.push_back(req.page_size());
      kyv::PageCursor cursor;
      EXPECT_TRUE(kyv::DecodePageToken(req.page_token(), "Tenant", &cursor));
      kyv::PageBuilder page("Tenant", limits);
      // With `stuck`, each call starts from an empty cursor, so every answer holds the first page
      // and the same next token.
      const std::string next = kyv::FillPage(
          &page, keys, stuck ? kyv::PageCursor{} : cursor,
          [&](const std::string& k, size_t* bytes) {
            *bytes = records[k].size();
            return true;
          },
          [&](const std::string& k) {
            auto* o = rsp->add_objects();
            o->set_uuid(k);
            o->set_json(records[k]);
          });
      rsp->set_status(SYSERR_SUCCESS);
      rsp->set_next_page_token(next);
      // Only the first request carries no page token, so the skipped uuid, with its escape byte,
      // is reported exactly once per listing.
      if (!req.has_page_token()) rsp->add_skipped_uuids("huge\x1b[31m");
      return true;
    }
    // Any method other than ListObjects is answered as the runtime datastore read.
    const auto& req = static_cast<const RPCRequest&>(request).filter().vi_redis_datastore_filter();
    auto* contents =
        static_cast<RPCResponse*>(response)->mutable_resource()->add_datastore_contents();
    kyv::PageCursor cursor;
    EXPECT_TRUE(kyv::DecodePageToken(req.page_token(), "CorvelVMRuntime", &cursor));
    kyv::PageBuilder page("CorvelVMRuntime", limits);
    contents->set_next_page_token(kyv::FillPage(
        &page, keys, cursor,
        [&](const std::string&, size_t* bytes) {
          *bytes = 1;
          return true;
        },
        [&](const std::string& k) { contents->add_vm_info()->set_uuid(k); }));
    // num_objects counts only this page's records; the test expects the merged total of 7.
    contents->set_num_objects(page.records());
    return true;
  }

  std::map<std::string, std::string> records;
  bool stuck = false;
  int calls = 0;
  std::vector<int> sizes;
};

TEST(PagedListTest, EveryPageIsFetchedAndPutTogether) {
  PagingHost host;
  for (int i = 1; i <= 7; ++i)
    host.records["t-" + std::to_string(i)] = "{\"n\":" + std::to_string(i) + "}";
  std::vector<std::pair<std::string, std::string>> texts;
  CliError err;
  std::ostringstream warnings;
  // Standard error goes to `warnings` for the call and is restored before any assertion, so a
  // failing ASSERT never leaves std::cerr on a stream about to be destroyed.
  auto* old = std::cerr.rdbuf(warnings.rdbuf());
  const bool ok = ListAllRecordTexts(&host, "Tenant", &texts, &err);
  std::cerr.rdbuf(old);
  ASSERT_TRUE(ok) << err.text;
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"t-1", "{\"n\":1}"}));
  EXPECT_EQ(texts[6].first, "t-7");
  // 7 records at 3 per page take 3 calls, and each asks for kCliPageSize.
  EXPECT_EQ(host.calls, 3);
  EXPECT_EQ(host.sizes, std::vector<int>(3, kCliPageSize));
  // A record the host left out is named, shown safe for a terminal.
  EXPECT_NE(warnings.str().find("huge?[31m"), std::string::npos) << warnings.str();

  VIDatastoreContents vms;
  // The counter is reset so the dump's calls are counted on their own.
  host.calls = 0;
  ASSERT_TRUE(DumpRuntimeAll(&host, CORVELVM, &vms, &err)) << err.text;
  EXPECT_EQ(host.calls, 3);
  ASSERT_EQ(vms.vm_info_size(), 7);
  EXPECT_EQ(vms.vm_info(6).uuid(), "t-7");
  EXPECT_EQ(vms.num_objects(), 7);
  // The last page's empty token must not survive into the merged contents.
  EXPECT_FALSE(vms.has_next_page_token());
}

TEST(PagedListTest, AHostThatRepeatsATokenFailsTheListingInsteadOfLooping) {
  PagingHost host;
  for (int i = 1; i <= 7; ++i) host.records["t-" + std::to_string(i)] = "{}";
  host.stuck = true;
  std::vector<std::pair<std::string, std::string>> texts;
  CliError err;
  std::ostringstream warnings;
  auto* old = std::cerr.rdbuf(warnings.rdbuf());
  EXPECT_FALSE(ListAllRecordTexts(&host, "Tenant", &texts, &err));
  std::cerr.rdbuf(old);
  EXPECT_EQ(err.code, kExitFailed);
  EXPECT_NE(err.text.find("same page token"), std::string::npos) << err.text;
  // The first call returns token T; the second, sent with T, returns T again, which ends the
  // listing there, so there is no third call.
  EXPECT_EQ(host.calls, 2);
}

}  // namespace
