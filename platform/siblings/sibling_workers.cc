/*
 * Gives the sibling controller services bodies that only answer queues. SiblingWorker looks up
 * each named service in the generated descriptor pool at Initialize, wraps it in a
 * RecordingService and keeps those that subscribe; Terminate destroys them and then runs the base
 * Terminate. VSWorkerService adds a responder to its network manager once the base Initialize has
 * run. SeResMgrWorker also owns an SeRoad, made at Initialize unless it is the read replica and
 * released before its services at Terminate or destruction.
 */
#include "platform/siblings/sibling_workers.h"

#include <glog/logging.h>

#include "proto/sibling_services.pb.h"

SiblingWorker::SiblingWorker(ControllerServicesId svc_id, std::vector<std::string> services)
    : svc_id_(svc_id), service_names_(std::move(services)) {}

SiblingWorker::~SiblingWorker() { Terminate(); }

Syserr SiblingWorker::Initialize() {
  for (const auto& name : service_names_) {
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    // A name missing from the schema is logged and skipped; Initialize still returns success, so
    // the name shows up only in the log.
    if (desc == nullptr) {
      LOG(WARNING) << "Sibling service " << name << " is not in the schema";
      continue;
    }
    auto svc = std::make_unique<RecordingService>(desc);
    // A service that cannot subscribe is dropped, so services() lists only the ones that did
    // subscribe.
    if (!svc->Subscribe()) {
      LOG(WARNING) << "Sibling service " << name << " could not subscribe to its queue";
      continue;
    }
    services_.push_back(std::move(svc));
  }
  return SYSERR_SUCCESS;
}

Syserr SiblingWorker::Terminate() {
  services_.clear();
  return ControllerServiceInterface::Terminate();
}

VSWorkerService::VSWorkerService(ControllerServicesId svc_id, boost::asio::io_context&, TaskQueue*,
                                 Datastore*)
    : SiblingWorker(svc_id, {"PoolService", "NetworkMgrService"}) {}

Syserr VSWorkerService::Initialize() {
  const Syserr err = SiblingWorker::Initialize();
  // This runs after the base Initialize, so the responder goes only onto a network manager that
  // was found and subscribed. If there is none, no responder is set and the base result is still
  // returned.
  for (const auto& svc : services()) {
    if (svc->GetDescriptor() != NetworkMgrService::descriptor()) continue;
    svc->set_responder([](const std::string& method, const google::protobuf::Message& request,
                          google::protobuf::Message* response) {
      // Any other method leaves the response as the RecordingService hands it in.
      if (method != "QueryNetworkDiag") return;
      const auto& req = static_cast<const NetworkManagerDiagReq&>(request);
      auto* rsp = static_cast<NetworkManagerDiagRsp*>(response);
      rsp->set_success(true);
      rsp->set_summary("no network issue found for cloud " + req.cloud_uuid());
    });
  }
  return err;
}

SeMgrWorker::SeMgrWorker(ControllerServicesId svc_id, boost::asio::io_context&, TaskQueue*,
                         Datastore*, std::string)
    : SiblingWorker(svc_id, {"SeMgrService"}) {}

SeResMgrWorker::SeResMgrWorker(ControllerServicesId svc_id, boost::asio::io_context& ios,
                               TaskQueue*, Datastore* db, std::string)
    : SiblingWorker(svc_id, svc_id == kCONTROLLER_SVC_RES_MGR_READ
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{"SeResMgrService"}),
      ios_(ios),
      db_(db) {}

// Inside ~SiblingWorker, the call to Terminate resolves to SiblingWorker's own version, which does
// not touch road_. Releasing it here keeps it from outliving the services.
SeResMgrWorker::~SeResMgrWorker() { road_.reset(); }

Syserr SeResMgrWorker::Initialize() {
  Syserr err = SiblingWorker::Initialize();
  // The !road_ check keeps a second Initialize from replacing a road that already exists.
  if (id() != kCONTROLLER_SVC_RES_MGR_READ && !road_) road_ = std::make_unique<SeRoad>(ios_, db_);
  return err;
}

Syserr SeResMgrWorker::Terminate() {
  road_.reset();
  return SiblingWorker::Terminate();
}

MetricsMgrWorker::MetricsMgrWorker(ControllerServicesId svc_id, boost::asio::io_context&,
                                   TaskQueue*, Datastore*)
    : SiblingWorker(svc_id, {}) {}
