// Tests: the events a caller raised, checked field by field, and clouds driven through the
// service's notification entry points (resource changes, connection reports) on top of the
// several-clouds fixture.
#pragma once

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"
#include "platform/events/event_api.h"

namespace corvel_test {

// The controller cluster: the object of vCenter-level events.
constexpr char kControllerCluster[] = "cluster-ctrl-1";

// What one raised event holds: by default an external event on the controller cluster, without
// tenant or related objects.
struct WantEvent {
  WantEvent(EventId event_id, std::string event_details)
      : id(event_id), details(std::move(event_details)) {}

  EventId id;
  std::string details;  // the EventDetails in text format
  KyvObjectType obj_type = CLUSTER;
  std::string obj_uuid;  // empty: the controller cluster
  const char* tenant = nullptr;  // null: no tenant
  std::vector<std::string> related;
  bool internal = false;
};

// Stores the controller cluster and has `service` read its identity.
inline void KnowControllerCluster(CorvelServiceImpl* service) {
  PutConfig(MakeCluster(kControllerCluster, "", {}), kControllerCluster);
  service->RetrieveControllerUUID();
}

// Expects exactly one event of `want.id` in the event tail, holding what `want` says.
inline void ExpectOneEvent(const WantEvent& want) {
  std::vector<EventLog> found;
  for (const EventLog& e : EventSink::Get().tail()) {
    if (e.event_id() == want.id) found.push_back(e);
  }
  ASSERT_EQ(found.size(), 1u) << EventId_Name(want.id);
  const EventLog& ev = found.front();
  EXPECT_EQ(ev.module(), CORVEL);
  EXPECT_EQ(ev.obj_type(), want.obj_type);
  EXPECT_EQ(ev.obj_uuid(), want.obj_uuid.empty() ? kControllerCluster : want.obj_uuid);
  EventDetails details;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(want.details, &details))
      << want.details;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ev.event_details(), details))
      << "got:  " << ev.event_details().ShortDebugString()
      << "\nwant: " << details.ShortDebugString();
  EXPECT_EQ(ev.has_tenant(), want.tenant != nullptr);
  if (want.tenant != nullptr) {
    EXPECT_EQ(ev.tenant(), want.tenant);
  }
  EXPECT_EQ(std::vector<std::string>(ev.related_uuids().begin(), ev.related_uuids().end()),
            want.related);
  EXPECT_EQ(ev.internal(), want.internal ? EVENT_INTERNAL : EVENT_EXTERNAL);
}

class EventFieldsFixture : public MultiCloudFixture {
 protected:
  void SetUp() override {
    MultiCloudFixture::SetUp();
    KnowControllerCluster(service_.get());
    Drain(io_);
    EventSink::Get().ClearTail();
  }

  // Delivers `msg` for `cloud`'s datacenter through the service.
  void NotifyResources(const std::string& cloud, VIGlobalResourceNotif msg) {
    msg.set_vcenter_url(kUrl);
    msg.set_dc_uuid(DcUuid(cloud));
    VoidResponse rsp;
    service_->VIGlobalResourceNotification(nullptr, &msg, &rsp, nullptr);
    Drain(io_);
  }
  void NotifyResources(const std::string& cloud, const VIHostNotif& n) {
    VIGlobalResourceNotif msg;
    *msg.add_host_notify_list() = n;
    NotifyResources(cloud, msg);
  }
  void NotifyResources(const std::string& cloud, const VIClusterNotif& n) {
    VIGlobalResourceNotif msg;
    *msg.add_cluster_notify_list() = n;
    NotifyResources(cloud, msg);
  }
  void NotifyResources(const std::string& cloud, const VIPGNotif& n) {
    VIGlobalResourceNotif msg;
    *msg.add_pg_notify_list() = n;
    NotifyResources(cloud, msg);
  }
  void NotifyResources(const std::string& cloud, const VIDCNotif& n) {
    VIGlobalResourceNotif msg;
    *msg.add_dc_notify_list() = n;
    NotifyResources(cloud, msg);
  }

  // The vCenter manager's report of its connection to `cloud`'s vCenter.
  void ReportConnection(const std::string& cloud, bool connected, CORVEL_STATUS status,
                        const std::string& text) {
    VIVcenterStatus msg;
    msg.set_vcenter_url(kUrl);
    msg.set_dc_uuid(DcUuid(cloud));
    msg.set_connect_status(connected);
    msg.set_status(status);
    msg.set_status_string(text);
    VoidResponse rsp;
    service_->VIVcenterConnectStatus(nullptr, &msg, &rsp, nullptr);
    Drain(io_);
  }

  // The controller's configuration object of `cloud`, named `name`, whose vCenter is `url`.
  static void StoreCloudConfig(const std::string& cloud, const std::string& name,
                               const std::string& url) {
    ::Cloud config;
    config.set_uuid(cloud);
    config.set_name(name);
    config.mutable_vcenter_configuration()->set_vcenter_url(url);
    PutConfig(config, cloud);
  }

  // Flushes and removes every cloud and fails what is still pending at the vCenter manager,
  // so that the next case starts with no cloud, no held discovery slot and no stale call.
  void ForgetClouds() {
    while (!service_->vcenter_map().empty()) {
      CorvelInventory* inv = service_->vcenter_map().front();
      inv->CorvelInventoryFlush();
      service_->RemoveInventory(inv);
    }
    mgr_.FailAll();
    Drain(io_);
    EventSink::Get().ClearTail();
  }
};

}  // namespace corvel_test
