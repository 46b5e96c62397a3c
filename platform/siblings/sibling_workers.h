// Minimal workers of the sibling controller services that the factory creates. Each serves the
// sibling services of the schema that the connector reports to, through RecordingService, and
// otherwise does nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "infrastructure/svc_common/controller_service_interface.h"
#include "platform/siblings/recording_service.h"
#include "platform/siblings/se_road.h"

// Shared body of the sibling workers: subscribes the named services at Initialize and
// unsubscribes them at Terminate or destruction.
class SiblingWorker : public ControllerServiceInterface {
 public:
  SiblingWorker(ControllerServicesId svc_id, std::vector<std::string> services);
  ~SiblingWorker() override;

  Syserr Initialize() override;
  Syserr OutOfService() override { return SYSERR_SUCCESS; }
  Syserr Terminate() override;
  Syserr Restart() override { return SYSERR_SUCCESS; }
  Syserr Upgrade() override { return SYSERR_SUCCESS; }
  void PrepareForColdRestart() override {}
  ControllerServicesId id() override { return svc_id_; }

  const std::vector<std::unique_ptr<RecordingService>>& services() const { return services_; }

 private:
  ControllerServicesId svc_id_;
  std::vector<std::string> service_names_;
  std::vector<std::unique_ptr<RecordingService>> services_;
};

// Virtual-service manager: hosts the pool service and the network manager. The network
// manager answers the connector's network diagnostics of a cloud: no issue found.
class VSWorkerService : public SiblingWorker {
 public:
  VSWorkerService(ControllerServicesId svc_id, boost::asio::io_context& ios, TaskQueue* taskq,
                  Datastore* db);

  Syserr Initialize() override;
};

class SeMgrWorker : public SiblingWorker {
 public:
  SeMgrWorker(ControllerServicesId svc_id, boost::asio::io_context& ios, TaskQueue* taskq,
              Datastore* db, std::string master_redis_ip);
};

// Serves the SE resource manager's queue only for the read-write identifier; the read replica
// (kCONTROLLER_SVC_RES_MGR_READ) has no queue of its own. The read-write one also drives SE VMs
// through the connector (SeRoad), from Initialize to Terminate.
class SeResMgrWorker : public SiblingWorker {
 public:
  SeResMgrWorker(ControllerServicesId svc_id, boost::asio::io_context& ios, TaskQueue* taskq,
                 Datastore* db, std::string master_redis_ip);
  ~SeResMgrWorker() override;

  Syserr Initialize() override;
  Syserr Terminate() override;
  // The SE road served on the admin port, or null (read replica, or not initialised).
  SeRoad* road() { return road_.get(); }

 private:
  boost::asio::io_context& ios_;
  Datastore* db_;
  std::unique_ptr<SeRoad> road_;
};

class MetricsMgrWorker : public SiblingWorker {
 public:
  MetricsMgrWorker(ControllerServicesId svc_id, boost::asio::io_context& ios, TaskQueue* taskq,
                   Datastore* db);
};
