// Derived fields of application, connection and event logs.
#include "infrastructure/common/log_renderer/derived_fields.h"

#include <gtest/gtest.h>

#include <optional>

#include "infrastructure/common/log_renderer/filter_texts.h"

namespace kyv::infra::log {
namespace {

// Starts with other text to show that the result replaces, not appends to, what *out held.
TEST(ParseIpAddrTest, FirstOctetFromTheTopByte) {
  std::string text = "stale";
  for (auto [ip, expected] : {std::pair{0u, "0.0.0.0"},
                              {0x0A000001u, "10.0.0.1"},
                              {0xC0A80102u, "192.168.1.2"},
                              {0xFFFFFFFFu, "255.255.255.255"}}) {
    parse_ip_addr(ip, &text);
    EXPECT_EQ(text, expected);
  }
}

TEST(SetResponseTimesTest, SplitsAndWafLatencies) {
  // Four of these overflow 64 bits, which exercises the 128-bit sum.
  constexpr uint64_t kMax = ~0ull;
  struct Case {
    const char* name;
    uint64_t first, last, total;
    uint32_t server_rtt, client_rtt;
    // waf empty means no waf_log at all. app, transfer and total_out empty mean the field is
    // expected unset or unchanged.
    std::optional<std::array<uint64_t, 4>> waf;
    // "plain": app = 100 - 30 = 70, transfer = 250 - 100 = 150, and a total of 0 becomes 250 +
    // client_rtt 5 = 255.
    std::optional<uint64_t> app, transfer, total_out;
  } cases[] = {
      {"plain", 100, 250, 0, 30, 5, {}, 70, 150, 255},
      {"server rtt above first byte", 100, 250, 0, 150, 0, {}, 0, 150, 250},
      {"server rtt equal to first byte", 100, 250, 0, 100, 0, {}, 0, 150, 250},
      {"waf 1500 takes 1 ms", 100, 250, 0, 0, 0, {{1000, 200, 200, 100}}, 100, 149, 250},
      {"waf 1501 takes 2 ms", 100, 250, 0, 0, 0, {{1000, 200, 200, 101}}, 100, 148, 250},
      {"waf 499 takes nothing", 100, 250, 0, 0, 0, {{499, 0, 0, 0}}, 100, 150, 250},
      {"waf above the transfer time", 100, 250, 0, 0, 0, {{200000, 0, 0, 0}}, 100, 0, 250},
      {"waf sum beyond 64 bits", 100, 250, 0, 0, 0, {{kMax, kMax, kMax, kMax}}, 100, 0, 250},
      {"total time kept", 100, 250, 999, 0, 7, {}, 100, 150, 999},
      {"first byte after last byte", 300, 250, 0, 0, 0, {}, 300, 0, 250},
      {"no first byte", 0, 250, 0, 10, 0, {}, std::nullopt, 250, 250},
      {"no last byte", 100, 0, 0, 10, 0, {{5000, 0, 0, 0}}, 90, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationLog log;
    log.set_server_response_time_first_byte(c.first);
    log.set_response_time_last_byte(c.last);
    log.set_total_time(c.total);
    log.set_server_rtt(c.server_rtt);
    log.set_client_rtt(c.client_rtt);
    // The waf_log is created only for cases that have one, since its presence alone gates the
    // subtraction.
    if (c.waf) {
      WafLog* waf = log.mutable_waf_log();
      waf->set_latency_request_header_phase((*c.waf)[0]);
      waf->set_latency_request_body_phase((*c.waf)[1]);
      waf->set_latency_response_header_phase((*c.waf)[2]);
      waf->set_latency_response_body_phase((*c.waf)[3]);
    }
    SetResponseTimes(&log);
    // Presence is checked apart from the value. In "first byte after last byte", transfer is set
    // to 0 rather than left unset, and in "no first byte", app stays unset.
    EXPECT_EQ(log.has_app_response_time(), c.app.has_value());
    EXPECT_EQ(log.app_response_time(), c.app.value_or(0));
    EXPECT_EQ(log.has_data_transfer_time(), c.transfer.has_value());
    EXPECT_EQ(log.data_transfer_time(), c.transfer.value_or(0));
    // With no last byte the function returns early, so a total of 0 stays 0.
    EXPECT_EQ(log.total_time(), c.total_out.value_or(c.total));
  }
}

TEST(SetClientCiphersTest, KnownSuitesByValueOthersAsHex) {
  struct Case {
    std::string bytes;
    std::vector<int> identified;
    std::vector<std::string> unidentified;
  } cases[] = {
      {std::string("\x13\x01\xab\xcd\x00\x2f", 6), {4865, 47}, {"abcd"}},
      {std::string("\xc0\x2f\x0a", 3), {49199}, {}},  // an odd last byte is ignored
      {std::string("\x0a\x0a\x00\x05", 4), {5}, {"a0a"}},
      {std::string("\x01", 1), {}, {}},
  };
  // First case: 0x1301 = 4865 and 0x002f = 47 are known values, 0xabcd is not and becomes "abcd".
  // Third case: 0x0a0a = 2570 becomes "a0a", and 0x0005 = 5.
  for (const Case& c : cases) {
    ApplicationLog log;
    log.set_cipher_bytes(c.bytes);
    SetClientCiphers(&log);
    // Cleared even for the lone byte "\x01", which yields no cipher.
    EXPECT_FALSE(log.has_cipher_bytes());
    // The single-byte case reads no pair, so no list is created.
    EXPECT_EQ(log.has_client_cipher_list(), !c.identified.empty() || !c.unidentified.empty());
    EXPECT_EQ(std::vector<int>(log.client_cipher_list().identified_ciphers().begin(),
                               log.client_cipher_list().identified_ciphers().end()),
              c.identified);
    EXPECT_EQ(std::vector<std::string>(log.client_cipher_list().unidentified_ciphers().begin(),
                                       log.client_cipher_list().unidentified_ciphers().end()),
              c.unidentified);
  }
  // An empty cipher_bytes hits the early return: it stays set and no list appears.
  ApplicationLog empty;
  empty.set_cipher_bytes("");
  SetClientCiphers(&empty);
  EXPECT_TRUE(empty.has_cipher_bytes());
  EXPECT_FALSE(empty.has_client_cipher_list());
}

TEST(SetGrpcReasonTest, OnlyStatusesZeroToSixteen) {
  // 17 and -1 fall outside the 0 to 16 range check, so no reason is set for them.
  for (auto [status, reason] : {std::pair{0, std::optional(GRPC_STATUS_CODE_OK)},
                                {16, std::optional(GRPC_STATUS_CODE_UNAUTHENTICATED)},
                                {17, std::optional<GRPCStatus>()},
                                {-1, std::optional<GRPCStatus>()}}) {
    ApplicationLog log;
    log.set_grpc_status(status);
    SetGrpcReason(&log);
    EXPECT_EQ(log.has_grpc_status_reason_phrase(), reason.has_value()) << status;
    if (reason) {
      EXPECT_EQ(log.grpc_status_reason_phrase(), *reason);
    }
  }
  // With no grpc_status set, the early return leaves the reason unset.
  ApplicationLog unset;
  SetGrpcReason(&unset);
  EXPECT_FALSE(unset.has_grpc_status_reason_phrase());
}

TEST(ConnectionFieldsTest, TotalsNeedAStartTimeAndDnsAddressesAreGatheredOnce) {
  ConnectionLog log;
  log.set_rx_bytes(10);
  log.set_tx_bytes(20);
  log.set_server_rx_pkts(3);
  // No start_timestamp yet, so nothing is summed.
  SetConnectionTotals(&log);
  EXPECT_FALSE(log.has_total_bytes());
  log.set_start_timestamp(1);
  // Unset counters read as 0: total_pkts is 0 + 0, and server_total_pkts is 3 + 0.
  SetConnectionTotals(&log);
  EXPECT_EQ(log.total_bytes(), 30u);
  EXPECT_EQ(log.total_pkts(), 0u);
  EXPECT_EQ(log.server_total_pkts(), 3u);
  EXPECT_EQ(log.server_total_bytes(), 0u);

  log.mutable_dns_response()->add_records()->set_addr_ip(0x01020304);
  log.mutable_dns_response()->add_records()->set_fqdn("no-address");
  // An address of 0 is still present and is gathered; the record with only an fqdn is skipped.
  log.mutable_dns_response()->add_records()->set_addr_ip(0);
  CollectDnsIps(&log);
  EXPECT_EQ(std::vector<uint32_t>(log.dns_ips().begin(), log.dns_ips().end()),
            (std::vector<uint32_t>{0x01020304, 0}));
  CollectDnsIps(&log);  // dns_ips already filled
  EXPECT_EQ(log.dns_ips_size(), 2);
}

TEST(EventContextOfTest, ConfigModuleThenUuidPrefix) {
  struct Case {
    EventModule module;
    const char* uuid;
    EventContext context;
  } cases[] = {
      {CONFIG, "pool-1", EVENT_CONTEXT_CONFIG},
      {CONFIG, "", EVENT_CONTEXT_CONFIG},
      {CORVEL, "pool-1", EVENT_CONTEXT_APP},
      {CORVEL, "virtualservice-9-x", EVENT_CONTEXT_APP},
      {EVENT_MODULE_UNKNOWN, "vsvip", EVENT_CONTEXT_APP},  // no "-": the whole text
      {CORVEL, "cluster-1", EVENT_CONTEXT_SYSTEM},
      {CORVEL, "-pool", EVENT_CONTEXT_SYSTEM},
      {CORVEL, "Pool-1", EVENT_CONTEXT_SYSTEM},
      {CORVEL, "", EVENT_CONTEXT_SYSTEM},
  };
  for (const Case& c : cases) {
    EventLog event;
    event.set_module(c.module);
    event.set_obj_uuid(c.uuid);
    // CONFIG wins before the uuid is read, even with an empty uuid.
    EXPECT_EQ(EventContextOf(event), c.context) << c.uuid;
  }
}

TEST(FilterTextsTest, BitmapAndListTexts) {
  const auto old_texts = get_bitmap_texts("_OLDKYVDEFINEDFILTERS");
  EXPECT_EQ(old_texts.size(), 49u);
  // Bits 0 and 2 set: their two texts in bit order, joined by ", ".
  EXPECT_EQ(BitmapString(0b101, old_texts),
            "Client connection setup failed, Client connection reset");
  // The test expects bits 48 and 63 together to give the single text "Other reason".
  EXPECT_EQ(BitmapString(uint64_t{1} << 48 | uint64_t{1} << 63, old_texts), "Other reason");
  EXPECT_EQ(BitmapString(0, old_texts), "");

  const auto texts = get_bitmap_texts("_KYVDEFINEDFILTERS");
  EXPECT_EQ(texts.count(FILTER_HTTP2_PROTOCOL_ERROR), 0u);  // no display text yet
  google::protobuf::RepeatedField<int> values;
  for (int v : {FILTER_WAF_REJECT, FILTER_HTTP2_PROTOCOL_ERROR, FILTER_CLIENT_CONN_SETUP_FAILED}) {
    values.Add(v);
  }
  // A value with no display text is written as its number, 114, in its place in the list.
  EXPECT_EQ(FilterListText(values, texts),
            "Firewall rejected the request, 114, Client connection setup failed");
  // The table name is matched exactly; a name differing only in case gives no texts.
  EXPECT_TRUE(get_bitmap_texts("KyvDefinedFilters").empty());
}

TEST(SslCipherTextTest, PropertiesOrUnknown) {
  const CipherProps props{"ECDH", "RSA", "AESGCM256", "AEAD", "True"};
  EXPECT_EQ(SslCipherText("ECDHE-RSA-AES256-GCM-SHA384", &props),
            "ECDHE-RSA-AES256-GCM-SHA384 kx:ECDH auth:RSA enc:AESGCM256 mac:AEAD PFS:True");
  EXPECT_EQ(SslCipherText("X", nullptr),
            "X kx:Unknown auth:Unknown enc:Unknown mac:Unknown PFS:Unknown");
}

TEST(SetUserAgentFieldsTest, FamiliesOfTheParser) {
  const uap_cpp::UserAgentParser parser(KYV_UAP_REGEXES);
  // The later expectations hold only for this regex file, so the test stops here if it did not
  // load.
  ASSERT_TRUE(parser.ok()) << parser.error();
  ApplicationLog log;
  log.set_user_agent(
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
      "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1");
  SetUserAgentFields(&log, parser);
  EXPECT_EQ(log.client_device(), "iPhone");
  EXPECT_EQ(log.client_browser(), "Mobile Safari");
  EXPECT_EQ(log.client_os(), "iOS");

  // The copy keeps the parsed user agent. With the device preset, the cleared client_os must stay
  // unset.
  ApplicationLog preset = log;  // a device already set: nothing changes
  preset.set_client_device("Kiosk");
  preset.clear_client_os();
  SetUserAgentFields(&preset, parser);
  EXPECT_EQ(preset.client_device(), "Kiosk");
  EXPECT_FALSE(preset.has_client_os());

  // An empty user agent sets all three fields to "" without calling the parser.
  ApplicationLog empty;
  empty.set_user_agent("");
  SetUserAgentFields(&empty, parser);
  EXPECT_TRUE(empty.has_client_device() && empty.has_client_browser() && empty.has_client_os());
  EXPECT_EQ(empty.client_device() + empty.client_browser() + empty.client_os(), "");

  // With no user_agent at all, nothing is set.
  ApplicationLog none;
  SetUserAgentFields(&none, parser);
  EXPECT_FALSE(none.has_client_device());

  // The test expects a parser whose regex file is missing to still answer, with "Other" for every
  // family.
  const uap_cpp::UserAgentParser missing(::testing::TempDir() + "no-such-regexes.yaml");
  ApplicationLog degraded;
  degraded.set_user_agent("curl/8.5.0");
  SetUserAgentFields(&degraded, missing);
  EXPECT_EQ(degraded.client_device(), "Other");
  EXPECT_EQ(degraded.client_browser(), "Other");
  EXPECT_EQ(degraded.client_os(), "Other");
}

// The families kept by user agent are the parser's, for user agents seen again, after the table
// has started again empty, and for texts that differ only past a prefix or in invalid bytes.
TEST(SetUserAgentFieldsTest, KeptFamiliesAreTheParsers) {
  const uap_cpp::UserAgentParser parser(KYV_UAP_REGEXES);
  ASSERT_TRUE(parser.ok()) << parser.error();
  // A capacity of 3: the fourth distinct agent finds three kept and empties the table before its
  // own entry is added.
  UserAgentFamilies families(parser, 3);
  const std::string agents[] = {
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
      "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.5.0",
      std::string("curl/8.5.0\0\xff", 12),
      "",
  };
  // Twice over, and more agents than the table holds: hits, misses and a table started again.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& agent : agents) {
      SCOPED_TRACE(agent);
      ApplicationLog by_parser;
      by_parser.set_user_agent(agent);
      ApplicationLog kept = by_parser;
      SetUserAgentFields(&by_parser, parser);
      SetUserAgentFields(&kept, &families);
      // Comparing whole serialized logs also catches a field set by one path and not the other.
      EXPECT_EQ(kept.SerializeAsString(), by_parser.SerializeAsString());
      EXPECT_EQ(kept.client_device() + "|" + kept.client_browser() + "|" + kept.client_os(),
                by_parser.client_device() + "|" + by_parser.client_browser() + "|" +
                    by_parser.client_os());
    }
  }
  ApplicationLog preset;  // a device already set: nothing changes
  preset.set_user_agent(agents[0]);
  preset.set_client_device("Kiosk");
  // The device is preset, so the table is never consulted and client_os stays unset.
  SetUserAgentFields(&preset, &families);
  EXPECT_EQ(preset.client_device(), "Kiosk");
  EXPECT_FALSE(preset.has_client_os());
  // With no user_agent the table path, like the parser path, leaves the log alone.
  ApplicationLog none;
  SetUserAgentFields(&none, &families);
  EXPECT_FALSE(none.has_client_device());
}

}  // namespace
}  // namespace kyv::infra::log
