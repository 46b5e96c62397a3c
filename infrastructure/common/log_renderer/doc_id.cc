/*
 * Derives 64-bit document ids whose high 32 bits are those of the report timestamp. Log ids fill
 * the low half from the flags, the ids and a table-driven CRC-32 of the engine name. Event ids
 * fill it from a hash of the serialized event.
 */
#include "infrastructure/common/log_renderer/doc_id.h"

#include <array>
#include <functional>

namespace kyv::infra::log {

namespace {

// The CRC of each byte value, worked out when the program is compiled.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

uint64_t LogDocumentId(uint64_t report_timestamp, bool adf, bool udf, uint32_t vcpu_id,
                       uint32_t log_id, std::string_view service_engine) {
  // The parts are added in wrapping 32-bit arithmetic, not ORed, so the checksum can carry into
  // the flag and vcpu bits.
  uint32_t low = (adf ? 0x80000000u : 0u) + (udf ? 0x40000000u : 0u);
  low += (vcpu_id & 0xFu) << 26;
  low += log_id & 0x3FFFFFFu;
  low += Crc32(service_engine);
  return (report_timestamp & 0xFFFFFFFF00000000ull) | low;
}

uint64_t EventDocumentId(uint64_t report_timestamp, const std::string& serialized_event) {
  const uint64_t hash = std::hash<std::string>{}(serialized_event);
  return (report_timestamp & 0xFFFFFFFF00000000ull) | (hash & 0xFFFFFFFFull);
}

}  // namespace kyv::infra::log
