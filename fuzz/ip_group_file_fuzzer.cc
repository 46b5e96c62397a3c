// The log indexer's IP address group file reader fed arbitrary file contents, then lookups in
// the table it built. (The reader reports bad records on standard error, which run.sh closes.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "infrastructure/common/log_renderer/ip_group_file.h"

namespace {

// A file in memory, rewritten for each input; readers open it by its /proc path.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("ip_groups", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::abort();
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile* file = new MemFile();
  file->Write(data, size);
  kyv::infra::log::ip_table_group table;
  const kyv::infra::log::IpGroupFileRead read =
      kyv::infra::log::ReadIpAddrGroupFile(file->path(), &table);
  if (!read.opened) std::abort();
  static const std::vector<std::string> kTenants = {"admin", "t1", "", "tenant-2"};
  for (const char* ip : {"0.0.0.0", "10.0.0.1", "10.8.0.255", "192.168.1.1", "255.255.255.255"}) {
    table.get_ipaddrgroup(ip, kTenants);
    for (const std::string& tenant : kTenants) table.find_ip(ip, tenant);
  }
  table.find_ipgroup("g-1");
  // Reading again into a table that holds groups starts from an empty table.
  kyv::infra::log::ReadIpAddrGroupFile(file->path(), &table);
  return 0;
}
