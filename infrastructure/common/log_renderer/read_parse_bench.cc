// trailsift_read_bench: how fast a log file can be read and its records parsed, with nothing
// else done (no rendering, no posting): the limit of the indexer on that file.
//
// Usage: trailsift_read_bench FILE [RUNS]; prints one line per run:
//   <records> records <seconds> s <records per second> records/s

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "infrastructure/common/log_renderer/record_reader.h"
#include "proto/log.pb.h"

int main(int argc, char** argv) {
  using kyv::infra::log::ReadRecord;
  using kyv::infra::log::RecordStatus;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 1;
  for (int run = 0; run < runs; ++run) {
    std::ifstream in(argv[1], std::ios::in | std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    const auto start = std::chrono::steady_clock::now();
    LogMessage message;
    std::string scratch;
    uint64_t pos = 0;
    size_t records = 0;
    size_t logs = 0;
    for (;;) {
      const auto record = ReadRecord(in, pos, size, &scratch);
      if (record.status != RecordStatus::kOk) break;
      pos = record.next;
      if (!message.ParseFromArray(scratch.data(), static_cast<int>(scratch.size()))) break;
      logs += message.applogs_size() > 0 || message.connlogs_size() > 0 ||
              message.eventlogs_size() > 0;
      ++records;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu records %.6f s %.0f records/s\n", records, seconds,
                records / (seconds > 0 ? seconds : 1e-9));
    if (logs != records) std::fprintf(stderr, "%zu records without a log\n", records - logs);
  }
  return 0;
}
