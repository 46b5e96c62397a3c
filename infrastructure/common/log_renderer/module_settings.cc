/*
 * Builds the module's settings from environment variables, each falling back to a built-in path,
 * host or number. FromEnv silently uses the fallback when a variable is unset, and reports an
 * empty one on standard error before also using the fallback. The port and post timeout are parsed
 * as short, bounded digit strings. When either is invalid, a line on standard error quotes the bad
 * text and 5010 or 300 is used instead.
 */
#include "infrastructure/common/log_renderer/module_settings.h"

#include <cstdlib>
#include <iostream>

namespace kyv::infra::log {

namespace {

// An empty override is never returned, so no setting ends up as an empty path or host.
std::string FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  if (*value == '\0') {
    std::cerr << "trailsift: ignoring empty " << name << std::endl;
    return fallback;
  }
  return value;
}

}  // namespace

uint16_t ParsePort(const std::string& text) {
  // The five-digit cap keeps the uint32_t accumulator far from overflow. Leading zeros pass:
  // "08080" gives 8080, while "65536" parses and then fails the range check.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

long ParseSeconds(const std::string& text) {
  // The same five-digit cap bounds the long. "0" and "90000" both return 0, which FromEnvironment
  // replaces with 300.
  if (text.empty() || text.size() > 5) return 0;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= 86400 ? seconds : 0;
}

ModuleSettings ModuleSettings::FromEnvironment() {
  ModuleSettings s;
  s.regexes_file = FromEnv("KYV_TRAILSIFT_REGEXES", "/opt/kyv/etc/regexes.yaml");
  s.geoip_db = FromEnv("KYV_TRAILSIFT_GEOIP_DB", "/usr/share/GeoIP/GeoIP.dat");
  s.vs_tenant_map = FromEnv("KYV_TRAILSIFT_TENANT_MAP", "/var/lib/kyv/logs/vs_tenant_map");
  s.cipher_file =
      FromEnv("KYV_TRAILSIFT_CIPHERS", "/opt/kyv/python/lib/kyv/visibility/openssl_ciphers");
  s.ip_groups_file =
      FromEnv("KYV_TRAILSIFT_IP_GROUPS", "/var/lib/kyv/logs/ip_address_groups_proto");
  s.bulk_host = FromEnv("KYV_TRAILSIFT_BULK_HOST", "127.0.0.1");
  // The raw text is kept so that the warning can quote it. When the variable is unset, the
  // fallback "5010" always parses.
  const std::string port_text = FromEnv("KYV_TRAILSIFT_BULK_PORT", "5010");
  s.bulk_port = ParsePort(port_text);
  if (s.bulk_port == 0) {
    std::cerr << "trailsift: KYV_TRAILSIFT_BULK_PORT \"" << port_text
              << "\" is not a port; using 5010" << std::endl;
    s.bulk_port = 5010;
  }
  const std::string timeout_text = FromEnv("KYV_TRAILSIFT_POST_TIMEOUT_S", "300");
  s.post_timeout_s = ParseSeconds(timeout_text);
  if (s.post_timeout_s == 0) {
    std::cerr << "trailsift: KYV_TRAILSIFT_POST_TIMEOUT_S \"" << timeout_text
              << "\" is not a number of seconds from 1 to 86400; using 300" << std::endl;
    s.post_timeout_s = 300;
  }
  return s;
}

}  // namespace kyv::infra::log
