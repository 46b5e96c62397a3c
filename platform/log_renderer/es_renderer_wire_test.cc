// Documents written from a message's serialized form are the documents written through
// reflection, whatever the message holds: random log messages with unknown fields at every level.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_renderer/es_renderer.h"
#include "platform/log_renderer/random_messages.h"
#include "proto/events.pb.h"
#include "proto/log.pb.h"

namespace {

using google::protobuf::Message;
using kyv::testing::RandomMessages;

const std::set<std::string> kNoNames;

// Renders the message from `serialized`; a serialized form that does not parse makes the
// renderer fall back to reflection.
std::string Render(const Message& message, std::string_view serialized,
                   const std::set<std::string>& names = kNoNames) {
  std::string out = "prefix:";
  ProtoParser parser(message, names);
  ElasticSearchWriter writer(&out);
  ESRenderer renderer(parser, writer);
  if (renderer.render_open(serialized)) out += ",";
  out += "}";
  return out;
}

template <typename M>
void ExpectWalkMatchesReflection(uint32_t seed) {
  kyv::testing::ForRandomMessages<M>(seed, 300, [](const M& parsed) {
    std::string serialized;
    ASSERT_TRUE(parsed.SerializePartialToString(&serialized));
    const std::string by_reflection = Render(parsed, RandomMessages::kNotAMessage);
    SCOPED_TRACE(by_reflection);
    EXPECT_EQ(Render(parsed, serialized), by_reflection);
    const std::set<std::string> names = {"report_timestamp", "event_details", "client_ip"};
    EXPECT_EQ(Render(parsed, serialized, names),
              Render(parsed, RandomMessages::kNotAMessage, names));
  });
}

TEST(ESRendererWireTest, DocumentsFromTheSerializedFormMatchThoseByReflection) {
  ExpectWalkMatchesReflection<ApplicationLog>(1);
  ExpectWalkMatchesReflection<ConnectionLog>(2);
  ExpectWalkMatchesReflection<EventLog>(3);
}

TEST(ESRendererWireTest, UnknownEnumValuesAndWireTypesAreLeftOut) {
  ApplicationLog log;
  log.set_vcpu_id(3);
  log.add_significant_log(FILTER_WAF_MATCH);
  std::string record = log.SerializeAsString();
  record += std::string("\xe8\x03\x63", 3);  // grpc_status_reason_phrase 99: not a GRPCStatus
  record += std::string("\xc8\x02\x07", 3);  // significant_log 7: not a KyvDefinedFilters
  record += std::string("\x1d\x01\x00\x00\x00", 5);  // vcpu_id as fixed32
  ApplicationLog parsed;
  ASSERT_TRUE(parsed.ParseFromString(record));
  const std::string expected =
      "prefix:{\"vcpu_id\":3,\"significant_log\":[\"FILTER_WAF_MATCH\"],}";
  EXPECT_EQ(Render(parsed, parsed.SerializeAsString()), expected);
  EXPECT_EQ(Render(parsed, RandomMessages::kNotAMessage), expected);
}

}  // namespace
