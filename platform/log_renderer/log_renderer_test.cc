/*
 * Tests ESRenderer's JSON output, ElasticSearchWriter's escaping and buffering, and ProtoParser's
 * virtual-service lookup. Each renderer test builds a message, renders it with a fresh parser,
 * writer and renderer through the Render helper, and compares the whole text. The writer tests
 * compare against expected strings built from the same pieces they write.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_renderer/es_renderer.h"
#include "proto/events.pb.h"
#include "proto/log.pb.h"
#include "proto/options.pb.h"

namespace {

const std::set<std::string> kNoNames;

// Renders through render(), so the extras are appended raw after the message's fields and the
// object is closed. `names` lists the top-level fields the parser excludes.
std::string Render(const google::protobuf::Message& msg,
                   const std::set<std::string>& names = kNoNames,
                   std::vector<std::pair<std::string, std::string>> extras = {}) {
  std::string out;
  ProtoParser parser(msg, names);
  ElasticSearchWriter writer(&out);
  ESRenderer renderer(parser, writer);
  for (auto& [k, v] : extras) renderer.add_field(k, v);
  renderer.render();
  return out;
}

// AppendEscaped adds no quotes, so escaped pieces can be compared by plain concatenation.
std::string Escaped(const std::string& in) {
  std::string out;
  ElasticSearchWriter::AppendEscaped(&out, in);
  return out;
}

TEST(ESRendererTest, LayoutOfNestedRepeatedAndEnumFieldsThenExtras) {
  ConnectionLog log;
  // The largest uint64 must come out digit for digit.
  log.set_report_timestamp(18446744073709551615ull);
  log.set_service_engine("se-1");
  log.set_adf(true);
  log.set_virtualservice("vs");
  // Nested messages two deep render as nested objects holding only their set fields.
  log.mutable_dns_request()->mutable_client_location()->set_name("Paris");
  log.add_significant_log(FILTER_WAF_MATCH);
  log.add_significant_log(FILTER_RATE_LIMITED);
  // Each element of a repeated message field becomes its own object in the array.
  log.mutable_dns_response()->add_records()->set_addr_ip(1);
  log.mutable_dns_response()->add_records()->set_fqdn("a.b");
  log.add_dns_ips(7);
  log.add_dns_ips(4294967295u);
  // Extras follow the message's fields in the order added. Their values are raw JSON, so "42"
  // turns into the number 42.
  EXPECT_EQ(Render(log, kNoNames, {{"id", "42"}, {"file_name", "\"f\""}}),
            "{\"report_timestamp\":18446744073709551615,\"service_engine\":\"se-1\",\"adf\":true,"
            "\"virtualservice\":\"vs\",\"dns_request\":{\"client_location\":{\"name\":\"Paris\"}},"
            "\"significant_log\":[\"FILTER_WAF_MATCH\",\"FILTER_RATE_LIMITED\"],"
            "\"dns_response\":{\"records\":[{\"addr_ip\":1},{\"fqdn\":\"a.b\"}]},"
            "\"dns_ips\":[7,4294967295],\"id\":42,\"file_name\":\"f\"}");
}

TEST(ESRendererTest, ExtensionsFollowTheirFieldNumbersUnderTheirFullNames) {
  google::protobuf::EnumValueOptions options;
  options.set_deprecated(true);
  // Extensions are keyed by full_name() and ordered with the type's own fields by number. Each is
  // written through a FieldLayout built for that value.
  options.SetExtension(event_page_se, false);
  options.SetExtension(event_desc, "'Pool %s' % (pb.pool)");
  EXPECT_EQ(Render(options), "{\"deprecated\":true,\"event_desc\":\"'Pool %s' % (pb.pool)\","
                             "\"event_page_se\":false}");
  // The same type rendered again, now without extensions, reuses its layout.
  options.ClearExtension(event_desc);
  options.ClearExtension(event_page_se);
  EXPECT_EQ(Render(options), "{\"deprecated\":true}");
}

TEST(ESRendererTest, EmptyMessagesExclusionsAndSignedNumbers) {
  ApplicationLog empty;
  // With no set fields and no extras, only the braces are written.
  EXPECT_EQ(Render(empty), "{}");
  // Extra keys are escaped like any key, while their values are copied unchanged.
  EXPECT_EQ(Render(empty, kNoNames, {{"a", "1"}, {"b\"", "\"x\""}}), "{\"a\":1,\"b\\\"\":\"x\"}");

  ApplicationLog log;
  log.set_vcpu_id(3);
  log.set_grpc_status(-5);
  // mutable_waf_log marks the submessage as set, so it is written as an empty object.
  log.mutable_waf_log();  // set but empty
  EXPECT_EQ(Render(log), "{\"vcpu_id\":3,\"waf_log\":{},\"grpc_status\":-5}");
  // Excluding two of the three fields leaves the remaining one without a leading comma.
  EXPECT_EQ(Render(log, {"vcpu_id", "waf_log"}), "{\"grpc_status\":-5}");

  VinfraVcenterNetworkLimit limit;
  limit.set_current(std::numeric_limits<int64_t>::min());
  // INT64_MIN has no positive counterpart, so its digits must be produced without negating it into
  // range.
  EXPECT_EQ(Render(limit), "{\"current\":-9223372036854775808}");
}

TEST(ESRendererTest, DoublesAreShortestAndNonFiniteValuesStayValidJson) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {-2e-300, "-2e-300"},
      {std::nan(""), "\"NaN\""},
      {HUGE_VAL, "\"Infinity\""},
      {-HUGE_VAL, "\"-Infinity\""},
  };
  // NaN and the infinities have no JSON number form, so they come out as quoted strings. Finite
  // values use the shortest text, for example 0.1 and 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SystemMetricThresholdDetails details;
    details.set_current_value(c.value);
    EXPECT_EQ(Render(details), std::string("{\"current_value\":") + c.text + "}");
  }
}

TEST(ESRendererTest, BytesAreBase64) {
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  // Base64 fills groups of four characters. One byte gives two characters plus "==", two bytes
  // give three plus "=", three give four with no padding, and four give one full group plus two
  // characters and "==".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ApplicationLog log;
    log.set_cipher_bytes(c.data);
    EXPECT_EQ(Render(log), std::string("{\"cipher_bytes\":\"") + c.text + "\"}");
  }
}

TEST(ElasticSearchWriterTest, EscapesControlCharactersAndReplacesInvalidUtf8) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + kBad + "z"},                    // lone continuation byte
      {"\xC0\xAF", kBad + kBad},                         // overlong
      {"\xED\xA0\x80", kBad + kBad + kBad},              // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},   // above U+10FFFF
      {"\xF5", kBad},
      {"end\xE2\x82", "end" + kBad + kBad},              // cut short at the end
      {"\xE2\x82\"", kBad + kBad + "\\\""},              // cut short before a quote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Escaped(c.in), c.out);
  }
}

// Escaping works a word at a time where it can: a character that needs care is found wherever it
// stands in a longer text, and escaping stays the same as escaping the pieces one by one.
TEST(ElasticSearchWriterTest, EscapingLongTextsMatchesEscapingTheirPieces) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                  "\xC3", "\xFF", " ", "~"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 25 positions times 6 tails gives 150 texts for each of the 14 specials, 2100 comparisons in
  // all.
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 24; ++at) {
      for (size_t tail : {0, 1, 7, 8, 9, 17}) {
        const std::string before = plain.substr(0, at);
        const std::string after = plain.substr(at, tail);
        SCOPED_TRACE(before + "|" + Escaped(special) + "|" + after);
        EXPECT_EQ(Escaped(before + special + after),
                  Escaped(before) + Escaped(special) + Escaped(after));
      }
    }
  }
}

// The writer gathers tokens in a buffer of its own and writes long ones straight into the string:
// whatever the sizes of the tokens and wherever the buffer fills up, the string ends up holding
// each token's text in order, and nothing is lost at a flush.
TEST(ElasticSearchWriterTest, TokensOfAnySizeReachTheStringInOrder) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::string long_plain(5000, 'a');
  const std::string long_special = std::string(700, '\x01') + "\xC3\xA9\xFF\"";
  std::string long_special_out;
  for (int i = 0; i < 700; ++i) long_special_out += "\\u0001";
  long_special_out += "\xC3\xA9" + kBad + "\\\"";
  const std::string bytes(4000, '\xFB');
  std::string bytes_out;
  // 4000 bytes make 1333 full three-byte groups, each "+/v7". The one byte left over gives "+w=="
  // with padding.
  for (int i = 0; i < 4000 / 3; ++i) bytes_out += "+/v7";
  bytes_out += "+w==";

  using Write = std::function<void(ElasticSearchWriter&)>;
  struct Token {
    Write write;
    std::string text;
  };
  const std::vector<Token> tokens = {
      {[&](ElasticSearchWriter& w) { w.String(""); }, "\"\""},
      {[&](ElasticSearchWriter& w) { w.Key("k\"\n\x7f"); }, "\"k\\\"\\n\x7f\":"},
      {[&](ElasticSearchWriter& w) { w.String("\xE2\x82\xAC\xE2\x82"); },
       "\"\xE2\x82\xAC" + kBad + kBad + "\""},
      {[&](ElasticSearchWriter& w) { w.Int(INT64_MIN); }, "-9223372036854775808"},
      {[&](ElasticSearchWriter& w) { w.Uint(UINT64_MAX); }, "18446744073709551615"},
      {[&](ElasticSearchWriter& w) { w.Double(-1.7976931348623157e308); },
       "-1.7976931348623157e+308"},
      {[&](ElasticSearchWriter& w) { w.Double(-0.0); }, "-0"},
      {[&](ElasticSearchWriter& w) { w.Float(0.1f); }, "0.1"},
      {[&](ElasticSearchWriter& w) { w.Double(std::nan("")); }, "\"NaN\""},
      {[&](ElasticSearchWriter& w) { w.Bool(false); }, "false"},
      {[&](ElasticSearchWriter& w) { w.Bytes(std::string("\x00\xff", 2)); }, "\"AP8=\""},
      {[&](ElasticSearchWriter& w) { w.String(long_plain); }, "\"" + long_plain + "\""},
      {[&](ElasticSearchWriter& w) { w.String(long_special); }, "\"" + long_special_out + "\""},
      {[&](ElasticSearchWriter& w) { w.Bytes(bytes); }, "\"" + bytes_out + "\""},
  };
  // Fillers of every length up to past the buffer's size move the flushes around.
  for (size_t filler : {0, 1, 7, 100, 4000, 4095, 4096, 4097, 9000}) {
    SCOPED_TRACE(filler);
    std::string out = "start";
    std::string expected = "start";
    {
      ElasticSearchWriter writer(&out);
      // Three rounds of filler plus tokens place each token at a different offset in every round.
      for (int round = 0; round < 3; ++round) {
        writer.Raw(std::string(filler, '.'));
        expected += std::string(filler, '.');
        for (const Token& token : tokens) {
          token.write(writer);
          writer.Comma();
          expected += token.text + ",";
        }
      }
      EXPECT_EQ(*writer.buffer(), expected);  // everything pending is in the string
      writer.EndObject();
    }
    expected += "}";  // written when the writer goes
    EXPECT_EQ(out, expected);
  }
}

TEST(ProtoParserTest, VirtualServiceOfEachLogKind) {
  ApplicationLog app;
  app.set_virtualservice("vs-app");
  ConnectionLog conn;
  EventLog event;
  event.set_obj_name("vs-ignored");
  WafLog other;
  // An application log gives its own virtual service. A connection log without one, and a log of
  // another type, give an empty string.
  EXPECT_EQ(ProtoParser(app, kNoNames).getVSFromALog(), "vs-app");
  EXPECT_EQ(ProtoParser(conn, kNoNames).getVSFromALog(), "");
  // Event logs map to the fixed "ALL-EVENTS", whatever their obj_name holds.
  EXPECT_EQ(ProtoParser(event, kNoNames).getVSFromALog(), "ALL-EVENTS");
  EXPECT_EQ(ProtoParser(other, kNoNames).getVSFromALog(), "");
}

}  // namespace
