// The event channel: the event log file read back as the log indexer reads it, the bounded
// in-memory tail and the warning for a file that cannot be written.
#include "platform/events/event_api.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infrastructure/common/log_renderer/record_reader.h"
#include "platform/common/clock.h"
#include "platform/common/warning_capture_testing.h"

namespace {

using kyv::testing::WarningCapture;

class EventApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "event_api_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_flag_ = FLAGS_event_log_file;
    EventSink::Get().ClearTail();
  }
  void TearDown() override {
    FLAGS_event_log_file = saved_flag_;
    EventSink::Get().ClearTail();
    std::filesystem::remove_all(dir_);
  }

  // Raises an event whose object uuid is `uuid`.
  void Raise(const std::string& uuid) {
    EventDetails details;
    details.mutable_vcenter_details()->set_vcenter(uuid + ".example");
    EXPECT_EQ(api_.GenerateEvent(CLUSTER, uuid, VINFRA_DISC_COMPLETE, CORVEL, details, nullptr,
                                 false),
              SYSERR_SUCCESS);
  }

  // The events of the log file, read record by record as the indexer reads them.
  std::vector<EventLog> ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<EventLog> events;
    std::string scratch;
    uint64_t pos = 0;
    for (;;) {
      const kyv::infra::log::RecordRead r = kyv::infra::log::ReadRecord(in, pos, size, &scratch);
      if (r.status == kyv::infra::log::RecordStatus::kEnd) break;
      EXPECT_EQ(r.status, kyv::infra::log::RecordStatus::kOk) << "record at " << pos;
      if (r.status != kyv::infra::log::RecordStatus::kOk) break;
      LogMessage msg;
      EXPECT_TRUE(msg.ParseFromString(scratch));
      EXPECT_EQ(msg.eventlogs_size(), 1);
      for (const EventLog& e : msg.eventlogs()) events.push_back(e);
      pos = r.next;
    }
    EXPECT_EQ(pos, size) << "bytes after the last record";
    return events;
  }

  kyv::ScopedFakeClock clock_;
  EventApi api_{5};
  std::string dir_;
  std::string saved_flag_;
};

TEST_F(EventApiTest, TheLogFileReadsBackRecordByRecordAsTheIndexerReadsIt) {
  const std::string path = dir_ + "/events.log";
  FLAGS_event_log_file = path;
  for (const char* uuid : {"cloud-1", "cloud-2", "cloud-3"}) Raise(uuid);
  const std::vector<EventLog> events = ReadBack(path);
  ASSERT_EQ(events.size(), 3u);
  const auto& tail = EventSink::Get().tail();
  ASSERT_EQ(tail.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].SerializeAsString(), tail[i].SerializeAsString());
  }
  EXPECT_EQ(events[1].obj_uuid(), "cloud-2");
  EXPECT_EQ(events[1].event_id(), VINFRA_DISC_COMPLETE);
  EXPECT_EQ(events[1].event_details().vcenter_details().vcenter(), "cloud-2.example");
  // Seconds of the clock in the upper 32 bits.
  EXPECT_EQ(events[0].report_timestamp() >> 32,
            static_cast<uint64_t>(clock_->NowNanos() / 1000000000));

  // Records are appended: a later event follows the earlier ones.
  Raise("cloud-4");
  EXPECT_EQ(ReadBack(path).size(), 4u);
}

TEST_F(EventApiTest, TheTailKeepsTheNewest1000EventsOldestFirst) {
  FLAGS_event_log_file = "";
  EXPECT_EQ(EventSink::kTailSize, 1000u);
  for (int i = 0; i < 1005; ++i) Raise("obj-" + std::to_string(i));
  const auto& tail = EventSink::Get().tail();
  ASSERT_EQ(tail.size(), 1000u);
  EXPECT_EQ(tail.front().obj_uuid(), "obj-5");
  EXPECT_EQ(tail.back().obj_uuid(), "obj-1004");
}

TEST_F(EventApiTest, AFileThatCannotBeOpenedIsWarnedAboutOnceAndEventsStayInTheTail) {
  WarningCapture capture;
  const std::string unwritable = dir_ + "/no-such-dir/events.log";
  FLAGS_event_log_file = unwritable;
  Raise("a");
  Raise("b");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "Cannot open the event log file " + unwritable +
                                    "; events are kept in memory only");
  EXPECT_EQ(EventSink::Get().tail().size(), 2u);

  // Another file that cannot be opened is warned about too; one that can is written.
  FLAGS_event_log_file = dir_ + "/also-missing/events.log";
  Raise("c");
  EXPECT_EQ(capture.lines().size(), 2u);
  FLAGS_event_log_file = dir_ + "/events.log";
  Raise("d");
  EXPECT_EQ(capture.lines().size(), 2u);
  ASSERT_EQ(ReadBack(dir_ + "/events.log").size(), 1u);
  EXPECT_EQ(EventSink::Get().tail().size(), 4u);
}

}  // namespace
