/*
 * Fills in log fields that are computed from other fields of the same log. Each function takes the
 * log by pointer, reads the fields it needs and sets others, and returns without change when a
 * field it depends on is absent, empty or zero. Both SetUserAgentFields variants go through
 * WantsUserAgentFields first, so they decide alike when to act and differ only in where the
 * families come from: the parser itself, or a UserAgentFamilies table that keeps the families
 * between calls.
 */
#include "infrastructure/common/log_renderer/derived_fields.h"

#include <fmt/format.h>

#include <charconv>

namespace kyv::infra::log {

void parse_ip_addr(uint32_t ip, std::string* out) {
  // Cleared first so a reused buffer holds only this address.
  out->clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    *out += fmt::format_int((ip >> shift) & 0xFFu).c_str();
    if (shift != 0) out->push_back('.');
  }
}

void SetResponseTimes(ApplicationLog* log) {
  const uint64_t first = log->server_response_time_first_byte();
  // A first-byte time of 0 counts as absent, and app_response_time is then left unset.
  if (first != 0) {
    const uint64_t rtt = log->server_rtt();
    log->set_app_response_time(rtt < first ? first - rtt : 0);
  }
  const uint64_t last = log->response_time_last_byte();
  if (last == 0) return;
  // With no first-byte time (0), the whole last-byte time counts as transfer: last 250 gives 250.
  uint64_t transfer = first < last ? last - first : 0;
  if (log->has_waf_log()) {
    const WafLog& waf = log->waf_log();
    // Wide enough that four 64-bit latencies never wrap.
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(waf.latency_request_header_phase()) +
        waf.latency_request_body_phase() + waf.latency_response_header_phase() +
        waf.latency_response_body_phase() + 499;
    const unsigned __int128 waf_ms = sum / 1000;
    // Compared in 128 bits, so a sum larger than any 64-bit transfer time gives 0 instead of a
    // truncated difference.
    transfer = waf_ms >= transfer ? 0 : transfer - static_cast<uint64_t>(waf_ms);
  }
  log->set_data_transfer_time(transfer);
  // Only a total_time of 0 is replaced; a total_time that is already set to a nonzero value is
  // kept.
  if (log->total_time() == 0) log->set_total_time(last + log->client_rtt());
}

void SetConnectionTotals(ConnectionLog* log) {
  // Without a start_timestamp none of the four totals is written.
  if (!log->has_start_timestamp()) return;
  log->set_total_bytes(log->rx_bytes() + log->tx_bytes());
  log->set_total_pkts(log->rx_pkts() + log->tx_pkts());
  log->set_server_total_bytes(log->server_rx_bytes() + log->server_tx_bytes());
  log->set_server_total_pkts(log->server_rx_pkts() + log->server_tx_pkts());
}

void SetClientCiphers(ApplicationLog* log) {
  if (!log->has_cipher_bytes() || log->cipher_bytes().empty()) return;
  const std::string& bytes = log->cipher_bytes();
  // i + 1 < size stops before an odd last byte. A single byte runs no pass, so no list is created,
  // but cipher_bytes is still cleared below.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const int value = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    // Asked for inside the loop, so client_cipher_list only appears once at least one pair has
    // been read.
    SSLCipherList* list = log->mutable_client_cipher_list();
    if (AllCipherEnums_IsValid(value)) {
      list->add_identified_ciphers(static_cast<AllCipherEnums>(value));
    } else {
      char hex[8];
      // Base 16 with no padding gives lower-case hex without leading zeros: 0x0a0a becomes "a0a".
      // The largest value, 0xffff, needs four characters.
      const auto end = std::to_chars(hex, hex + sizeof(hex), value, 16).ptr;
      list->add_unidentified_ciphers(std::string(hex, end));
    }
  }
  log->clear_cipher_bytes();
}

void SetGrpcReason(ApplicationLog* log) {
  if (!log->has_grpc_status()) return;
  const int32_t status = log->grpc_status();
  // The range check comes first. Values outside 0 to 16 are skipped even when the enum would
  // accept them.
  if (status >= 0 && status <= 16 && GRPCStatus_IsValid(status)) {
    log->set_grpc_status_reason_phrase(static_cast<GRPCStatus>(status));
  }
}

void CollectDnsIps(ConnectionLog* log) {
  // When dns_ips is already filled, the call adds nothing, so a second call never duplicates the
  // addresses.
  if (!log->has_dns_response() || log->dns_ips_size() != 0) return;
  for (const DnsResourceRecord& record : log->dns_response().records()) {
    // Presence is tested, not the value, so an address of 0 is kept.
    if (record.has_addr_ip()) log->add_dns_ips(record.addr_ip());
  }
}

EventContext EventContextOf(const EventLog& event) {
  if (event.module() == CONFIG) return EVENT_CONTEXT_CONFIG;
  const std::string& uuid = event.obj_uuid();
  // With no "-", find gives npos and the whole text is used. A leading "-" gives an empty prefix.
  // Field names are matched case-sensitively.
  if (!uuid.empty() && EventContextAppUuidPrefix::descriptor()->FindFieldByName(
                           uuid.substr(0, uuid.find('-'))) != nullptr) {
    return EVENT_CONTEXT_APP;
  }
  return EVENT_CONTEXT_SYSTEM;
}

namespace {

// True when the user agent fields are to be set: the log has a user agent and no device yet.
// An empty user agent sets all three to "" here.
bool WantsUserAgentFields(ApplicationLog* log) {
  if (!log->has_user_agent() || !log->client_device().empty()) return false;
  if (!log->user_agent().empty()) return true;
  log->set_client_device("");
  log->set_client_browser("");
  log->set_client_os("");
  return false;
}

}  // namespace

void SetUserAgentFields(ApplicationLog* log, const uap_cpp::UserAgentParser& parser) {
  if (!WantsUserAgentFields(log)) return;
  uap_cpp::UserAgent ua = parser.parse(log->user_agent());
  log->set_client_os(std::move(ua.os.family));
  log->set_client_browser(std::move(ua.browser.family));
  log->set_client_device(std::move(ua.device.family));
}

const UserAgentFamilies::Families& UserAgentFamilies::Of(const std::string& user_agent) {
  const auto known = known_.find(user_agent);
  if (known != known_.end()) return known->second;
  // When the table is full it is emptied before the new entry goes in; no single entry is ever
  // evicted. A reference returned earlier dangles after such a clear.
  if (known_.size() >= capacity_) known_.clear();
  uap_cpp::UserAgent ua = parser_.parse(user_agent);
  Families families{std::move(ua.device.family), std::move(ua.browser.family),
                    std::move(ua.os.family)};
  return known_.emplace(user_agent, std::move(families)).first->second;
}

void SetUserAgentFields(ApplicationLog* log, UserAgentFamilies* families) {
  if (!WantsUserAgentFields(log)) return;
  const UserAgentFamilies::Families& f = families->Of(log->user_agent());
  log->set_client_os(f.os);
  log->set_client_browser(f.browser);
  log->set_client_device(f.device);
}

std::string SslCipherText(const std::string& name, const CipherProps* props) {
  // Built once and shared by every call that passes null.
  static const CipherProps kUnknown{"Unknown", "Unknown", "Unknown", "Unknown", "Unknown"};
  const CipherProps& p = props != nullptr ? *props : kUnknown;
  std::string text;
  // Sized up front so the appends below never regrow the string.
  text.reserve(name.size() + p.kx.size() + p.auth.size() + p.enc.size() + p.mac.size() +
               p.pfs.size() + 26);
  text.append(name).append(" kx:").append(p.kx).append(" auth:").append(p.auth);
  text.append(" enc:").append(p.enc).append(" mac:").append(p.mac).append(" PFS:").append(p.pfs);
  return text;
}

}  // namespace kyv::infra::log
