// Whether a discovered SE VM belongs to this controller.
#include <algorithm>

#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/common_utils.h"
#include "proto/corvel_runtime.pb.h"

bool CorvelServiceImpl::IsControllerSEVM(CorvelVMRuntime* vm) {
  // The OVF field names the SE's cloud: "KYVCLOUD_UUID:<cloud>", among ","-separated pieces.
  for (const std::string& piece : str_split(vm->ovf_kyvsetype_field(), ",")) {
    const std::vector<std::string> parts = str_split(piece, ":");
    if (parts.size() >= 2 && parts[0] == "KYVCLOUD_UUID") return parts[1] == vm->cloud_uuid();
  }
  if (!vm->controller_cluster_uuid().empty()) {
    return vm->controller_cluster_uuid() == controller_uuid_;
  }
  return std::find(controller_ips_.begin(), controller_ips_.end(), vm->controller_ip_addr()) !=
         controller_ips_.end();
}
