// Derived fields of IndexWorker: the parts that use the process-wide lookups (tenant map, IP
// address groups, country database, cipher table, filter texts, user agent parser).

#include "infrastructure/common/log_renderer/derived_fields.h"
#include "infrastructure/common/log_renderer/filter_texts.h"
#include "infrastructure/common/log_renderer/trailsift.h"

namespace kyv::infra::log {

namespace {

constexpr char kAdminTenant[] = "admin";
// The most cipher names whose texts are kept; the cache starts again empty when it is full.
constexpr size_t kCachedCipherTexts = 4096;
// The client locations kept: one slot for each of 2^kLocationBits hashes of the address (about
// 2.6 MB in all), so that a few thousand active client addresses seldom share a slot.
constexpr unsigned kLocationBits = 15;

}  // namespace

std::string IndexWorker::get_bitmap_string(uint64_t value, const std::string& enum_name) {
  SharedState& state = shared();
  if (state.old_kyvfilter_.empty()) state.old_kyvfilter_ = get_bitmap_texts(enum_name);
  return BitmapString(value, state.old_kyvfilter_);
}

std::string IndexWorker::ClientLocationOf(uint32_t ip, bool has_vs, const std::string& vs) {
  SharedState& state = shared();
  static const std::string kNoVs;
  const std::string& vs_key = has_vs ? vs : kNoVs;  // an empty name counts as none either way
  const std::pair<uint64_t, uint64_t> tables{state.ipg_generation,
                                             state.vs_tenant_map_.loads()};
  if (state.locations_of != tables) {
    ++state.location_generation;  // every slot is out of date
    state.locations_of = tables;
  }
  if (state.locations.empty()) state.locations.resize(size_t{1} << kLocationBits);
  SharedState::KnownLocation& slot =
      state.locations[(ip * 0x9E3779B1u) >> (32 - kLocationBits)];  // multiplicative hash
  if (slot.generation == state.location_generation && slot.ip == ip && slot.vs == vs_key) {
    return slot.location;
  }

  state.tenants.assign(1, kAdminTenant);
  bool tenant_known = true;
  if (!vs_key.empty()) {
    std::string tenant = state.vs_tenant_map_.get_tenant_for_vs(vs_key);
    tenant_known = !tenant.empty();
    if (tenant_known && tenant != kAdminTenant) state.tenants.push_back(std::move(tenant));
  }
  // The group lookup takes the address as a number: its dotted-quad text (parse_ip_addr) would
  // only be read back into the same number.
  std::string location = state.ipg.get_ipaddrgroup(ip, state.tenants);
  const bool in_group = !location.empty();
  if (!in_group) location = state.gi_.get_country(ip);
  if (location.empty()) location = "Unknown";
  // Kept only where asking again would give the same answer the same way: not for a virtual
  // service the tenant map lacks (the map is read again each time) nor from a country database
  // that did not open (each attempt writes its line). Reading the tenant map may have changed it.
  if (tenant_known && (in_group || state.gi_.is_open()) &&
      state.locations_of.second == state.vs_tenant_map_.loads()) {
    slot.generation = state.location_generation;
    slot.ip = ip;
    slot.vs = vs_key;
    slot.location = location;
  }
  return location;
}

template <typename L>
void IndexWorker::FillCommonFields(L* log) {
  SharedState& state = shared();
  if (log->has_significant() && log->significant() != 0) {
    log->set_significance(get_bitmap_string(log->significant(), "_OLDKYVDEFINEDFILTERS"));
  } else if (log->significant_log_size() > 0) {
    if (state.kyvfilter_.empty()) state.kyvfilter_ = get_bitmap_texts("_KYVDEFINEDFILTERS");
    log->set_significance(FilterListText(log->significant_log(), state.kyvfilter_));
  }
  if (log->has_ssl_cipher() && !log->ssl_cipher().empty()) {
    const std::string& name = log->ssl_cipher();
    auto known = state.cipher_texts_.find(name);
    if (known == state.cipher_texts_.end()) {
      if (state.cipher_texts_.size() >= kCachedCipherTexts) state.cipher_texts_.clear();
      known = state.cipher_texts_
                  .emplace(name, SslCipherText(name, state.cipher_props_.Find(name)))
                  .first;
    }
    log->set_ssl_cipher(known->second);
  }
}

void IndexWorker::fill_special_fields_log(ApplicationLog* log) {
  if (log->has_client_ip() && log->client_location().empty()) {
    log->set_client_location(
        ClientLocationOf(log->client_ip(), log->has_virtualservice(), log->virtualservice()));
  }
  SetUserAgentFields(log, &shared().ua_families_);
  SetResponseTimes(log);
  FillCommonFields(log);
  SetClientCiphers(log);
  SetGrpcReason(log);
}

void IndexWorker::fill_special_fields_log(ConnectionLog* log) {
  if (log->has_client_ip() && log->client_location().empty()) {
    const std::string& dns_location = log->dns_request().client_location().name();
    if (log->dns_request().client_location().has_name() && !dns_location.empty()) {
      log->set_client_location(dns_location);
    } else {
      log->set_client_location(
          ClientLocationOf(log->client_ip(), log->has_virtualservice(), log->virtualservice()));
    }
  }
  SetConnectionTotals(log);
  FillCommonFields(log);
  CollectDnsIps(log);
}

void IndexWorker::retrieve_event_context(EventLog* event) {
  event->set_context(EventContextOf(*event));
}

}  // namespace kyv::infra::log
