// Tests of an SE VM's road: a service on a scripted vCenter manager, one cloud with its stored
// records, and the SE resource manager and SE manager recording what the connector reports.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/stubs/callback.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_common_test_util.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_scripted_manager.h"
#include "platform/siblings/recording_service.h"
#include "proto/sibling_services.pb.h"

namespace corvel_test {

constexpr char kSeCloud[] = "cloud-se";
constexpr char kSeUrl[] = "vc.se.example";
constexpr char kSeUser[] = "admin@vc";
constexpr char kSeDc[] = "datacenter-2-cloud-se";

// "mor-cloud-se": the uuid of an object of the test cloud.
inline std::string SeId(const std::string& mor) { return mor + "-" + kSeCloud; }

// A served call: its request, its response and how many times it completed.
template <typename Req, typename Rsp>
struct ServedCall {
  Req request;
  Rsp response;
  int completed = 0;
};

class SeRoadFixture : public ObjectStoreFixture {
 protected:
  void SetUp() override {
    ObjectStoreFixture::SetUp();
    ASSERT_EQ(service_->Initialize(&io_, nullptr, taskq_.get(), mgr_.stub(), db_.get()),
              SYSERR_SUCCESS);
    res_mgr_ = std::make_unique<RecordingService>(SeResMgrService::descriptor());
    se_mgr_ = std::make_unique<RecordingService>(SeMgrService::descriptor());
    ASSERT_TRUE(res_mgr_->Subscribe());
    ASSERT_TRUE(se_mgr_->Subscribe());
  }
  void TearDown() override {
    mgr_.FailAll();  // while the service and the datastore are still there
    Drain(io_);
    res_mgr_.reset();
    se_mgr_.reset();
    service_.reset();
    ObjectStoreFixture::TearDown();
  }

  // The test cloud's inventory, vCenter record and management network "network-11".
  CorvelInventory* AddCloud() {
    auto* inv = new CorvelInventory(kSeUrl, kSeUser, "pw", SeId("network-11"), "DC1", "", "vrf",
                                    kSeDc, 0, mgr_.stub(), service_.get(), &io_);
    inv->cloud_uuid_ = inv->vcentercloud_uuid_ = kSeCloud;
    service_->vcenter_map().push_back(inv);
    CorvelVcenterRuntime vc;
    vc.set_uuid(kSeCloud);
    vc.set_vcenter_url(kSeUrl);
    vc.set_management_network(SeId("network-11"));
    vc.add_datacenter_uuids(kSeDc);
    CorvelNWRuntime mgmt;
    mgmt.set_uuid(SeId("network-11"));
    mgmt.set_name("Management Network");
    mgmt.set_managed_object_id("network-11");
    Put({&vc, &mgmt});
    return inv;
  }

  // A usable host: powered on, connected, 16 threads at 2.1 GHz, 64 GB, on the management
  // network.
  static CorvelHostRuntime Host(const std::string& mor) {
    CorvelHostRuntime h;
    h.set_uuid(SeId(mor));
    h.set_name("esx-" + mor);
    h.set_managed_object_id(mor);
    h.set_cloud_uuid(kSeCloud);
    h.set_powerstate("poweredOn");
    h.set_connection_state("connected");
    h.set_num_cpu_threads(16);
    h.set_cpu_hz(2100000000);
    h.set_mem(64000000000);
    h.add_network_uuids(SeId("network-11"));
    return h;
  }

  // An SE VM record "sevm-<id>" on `host_mor` with `nics` guest vNICs.
  static CorvelSEVMRuntime SeVm(const std::string& id, const std::string& host_mor, int nics) {
    CorvelSEVMRuntime se;
    se.set_uuid("sevm-" + id);
    se.set_name("se-vm-" + id);
    se.set_managed_object_id("vm-" + id);
    se.set_cloud_uuid(kSeCloud);
    se.set_host_uuid(SeId(host_mor));
    for (int i = 0; i < nics; ++i) {
      se.add_guest_nic()->set_mac_addr("00:50:56:00:00:0" + std::to_string(i));
    }
    return se;
  }

  template <typename Req, typename Rsp>
  ServedCall<Req, Rsp>* NewCall() {
    auto call = std::make_shared<ServedCall<Req, Rsp>>();
    keep_.push_back(call);
    return call.get();
  }
  // The closure that counts the completions of `call`.
  template <typename Call>
  static google::protobuf::Closure* Done(Call* call) {
    return google::protobuf::NewCallback(&Bump, &call->completed);
  }
  static void Bump(int* n) { ++*n; }

  // What the SE resource manager (or SE manager) received through `method`, in order.
  template <typename Msg>
  std::vector<Msg> Reports(const std::string& method) {
    Drain(io_);
    std::vector<Msg> out;
    for (const auto& call : res_mgr_->calls()) {
      if (call.method == method) out.push_back(static_cast<const Msg&>(*call.request));
    }
    for (const auto& call : se_mgr_->calls()) {
      if (call.method == method) out.push_back(static_cast<const Msg&>(*call.request));
    }
    return out;
  }

  ScriptedManager mgr_;
  std::unique_ptr<RecordingService> res_mgr_;
  std::unique_ptr<RecordingService> se_mgr_;
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace corvel_test
