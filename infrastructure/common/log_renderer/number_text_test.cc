/*
 * Checks that the three AppendNumberText overloads agree: by reflection, from the serialized form,
 * and from the integer texts ESRenderer lists while rendering a document. A fixed message pins the
 * exact text, and random messages of four log and config types cover many field shapes. The wire
 * and document helpers start from existing text so that appending, not overwriting, is what gets
 * compared.
 */
#include "infrastructure/common/log_renderer/number_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/log_renderer/random_messages.h"
#include "proto/config.pb.h"
#include "proto/events.pb.h"
#include "proto/log.pb.h"

namespace kyv::infra::log {
namespace {

using kyv::testing::RandomMessages;

std::string FromReflection(const google::protobuf::Message& message) {
  std::string out;
  AppendNumberText(message, &out);
  return out;
}

std::string FromWire(const google::protobuf::Message& message, std::string_view serialized) {
  // The seven characters of "before " must survive the call; substr(7) keeps only what was
  // appended.
  std::string out = "before ";
  AppendNumberText(message, serialized, &out);
  return out.substr(7);
}

// The text made from the digits of the document that ESRenderer writes from `serialized`, or
// "(not walked)" when the renderer fell back to reflection.
std::string FromDocument(const google::protobuf::Message& message, std::string_view serialized) {
  static const std::set<std::string> kNoNames;
  std::string out = "before ";
  ProtoParser parser(message, kNoNames);
  ElasticSearchWriter writer(&out);
  ESRenderer renderer(parser, writer);
  // A stale entry the renderer must clear; if it stayed, the number text would differ from
  // reflection.
  std::vector<ESRenderer::IntegerText> texts = {{0, 0, 1}};  // cleared by the renderer
  renderer.set_integer_texts(&texts);
  renderer.render_open(serialized);
  if (!renderer.walked()) return "(not walked)";
  // The rendered document already fills out, so only what follows it is the number text.
  const size_t start = out.size();
  AppendNumberText(message, texts, &out);
  return out.substr(start);
}

TEST(NumberTextTest, NumbersInDeclarationOrderWithDefaultsAndWithoutTimestampsOrAddresses) {
  ConnectionLog log;
  log.set_report_timestamp(7);  // *_timestamp: left out
  log.set_client_ip(9);         // *_ip: left out
  log.add_dns_ips(1);           // *_ips: left out
  log.set_vcpu_id(3);
  log.set_rx_bytes(18446744073709551615ull);
  ServiceEngineGroup group;  // vcpus_per_se and memory_per_se default to 1 and 2048
  group.set_memory_per_se(-5);
  const google::protobuf::Message* messages[] = {&log, &group};
  for (const google::protobuf::Message* m : messages) {
    SCOPED_TRACE(m->GetTypeName());
    EXPECT_EQ(FromWire(*m, m->SerializePartialAsString()), FromReflection(*m));
    EXPECT_EQ(FromDocument(*m, m->SerializePartialAsString()), FromReflection(*m));
  }
  // 3 and the largest uint64 appear in declaration order among zeros for unset fields, while 7, 9
  // and 1 are absent because their fields end in _timestamp, _ip or _ips.
  EXPECT_EQ(FromReflection(log), "3 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 ");
  // vcpus_per_se keeps its default 1; the set memory_per_se gives -5.
  EXPECT_EQ(FromReflection(group), "1 -5 ");
}

template <typename M>
void ExpectWireMatchesReflection(uint32_t seed) {
  kyv::testing::ForRandomMessages<M>(seed, 300, [](const M& message) {
    const std::string expected = FromReflection(message);
    SCOPED_TRACE(expected);
    EXPECT_EQ(FromWire(message, message.SerializePartialAsString()), expected);
    // With bytes that are no message, the wire overload falls back to reflection, while the
    // renderer does not walk them.
    EXPECT_EQ(FromWire(message, RandomMessages::kNotAMessage), expected);
    EXPECT_EQ(FromDocument(message, message.SerializePartialAsString()), expected);
    EXPECT_EQ(FromDocument(message, RandomMessages::kNotAMessage), "(not walked)");
  });
}

TEST(NumberTextTest, NumbersFromTheSerializedFormMatchThoseByReflection) {
  ExpectWireMatchesReflection<ApplicationLog>(11);
  ExpectWireMatchesReflection<ConnectionLog>(12);
  ExpectWireMatchesReflection<EventLog>(13);
  ExpectWireMatchesReflection<ServiceEngineGroup>(14);
}

}  // namespace
}  // namespace kyv::infra::log
