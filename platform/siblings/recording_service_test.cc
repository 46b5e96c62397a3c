/*
 * Checks RecordingService by calling CallMethod directly, with no task queue involved. SendUpdates
 * drives a service with numbered ServerUpdate requests and counts their completions through
 * self-deleting callbacks. The test then compares the kept calls, the call counts and the listener
 * hits across two services built from the same descriptor.
 */
#include "platform/siblings/recording_service.h"

#include <gtest/gtest.h>

#include <google/protobuf/stubs/callback.h>

#include <string>

#include "proto/rpc.pb.h"
#include "proto/sibling_services.pb.h"

namespace {

void Count(int* n) { ++*n; }

// Sends ServerUpdate calls for uuids `prefix`0 .. `prefix`(n-1); returns how many were answered.
int SendUpdates(RecordingService* service, const std::string& prefix, int n) {
  const auto* method = PoolService::descriptor()->FindMethodByName("ServerUpdate");
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    RPCRequest request;
    request.set_uuid(prefix + std::to_string(i));
    VoidResponse response;
    // NewCallback makes a closure that deletes itself after it runs, so each call needs a fresh
    // one.
    service->CallMethod(method, nullptr, &request, &response,
                        google::protobuf::NewCallback(&Count, &answered));
  }
  return answered;
}

std::string UuidOf(const RecordingService::Call& call) {
  return static_cast<const RPCRequest&>(*call.request).uuid();
}

// Each service keeps only its last calls, oldest first, while every call is still answered,
// counted and heard by the listeners; clearing starts the count again.
TEST(RecordingServiceTest, KeepsTheLastCallsOfEachServiceAndCountsThemAll) {
  RecordingService busy(PoolService::descriptor());
  RecordingService quiet(PoolService::descriptor());
  int heard = 0;
  // The listener is process-wide, so it hears the calls to both services.
  const int listener = RecordingService::AddListener(
      [&](const std::string&, const RecordingService::Call&) { ++heard; });
  const int max = static_cast<int>(RecordingService::kMaxRecordedCalls);

  EXPECT_EQ(SendUpdates(&busy, "pool-", max + 5), max + 5);
  EXPECT_EQ(SendUpdates(&quiet, "other-", 3), 3);
  RecordingService::RemoveListener(listener);

  // That is max + 5 calls to busy plus 3 to quiet.
  EXPECT_EQ(heard, max + 8);
  ASSERT_EQ(busy.calls().size(), RecordingService::kMaxRecordedCalls);
  EXPECT_EQ(busy.call_count(), static_cast<uint64_t>(max + 5));
  // The first five calls, pool-0 to pool-4, were dropped to keep only kMaxRecordedCalls.
  EXPECT_EQ(UuidOf(busy.calls().front()), "pool-5");
  EXPECT_EQ(UuidOf(busy.calls().back()), "pool-" + std::to_string(max + 4));
  EXPECT_EQ(busy.calls().back().method, "ServerUpdate");
  ASSERT_EQ(quiet.calls().size(), 3u);
  EXPECT_EQ(UuidOf(quiet.calls().front()), "other-0");

  // clear_calls resets the count as well as the kept calls.
  busy.clear_calls();
  EXPECT_TRUE(busy.calls().empty());
  EXPECT_EQ(busy.call_count(), 0u);
  SendUpdates(&busy, "again-", 1);
  ASSERT_EQ(busy.calls().size(), 1u);
  EXPECT_EQ(UuidOf(busy.calls().front()), "again-0");
}

}  // namespace
