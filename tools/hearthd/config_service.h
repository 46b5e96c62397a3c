// The host's administration service (ConfigService): writes and reads configuration records in
// the datastore, as the controller's configuration layer would, and reports the host's state.
// A Cloud with a vCenter configuration is handed to the vCenter connector (VIValidateVcenter)
// after it is stored, and again before it is deleted; the admin call then completes with the
// connector's answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "proto/admin.pb.h"

class Datastore;
struct ConnectorAnswer;

class ConfigServiceImpl : public ConfigService {
 public:
  struct Options {
    // Whether the connector's link to the vCenter manager is up; may be empty.
    std::function<bool()> link_up;
    // Whether a vCenter connector runs in this host now (subscribed to CorvelService's task
    // queue); a cluster's host gains one when it comes to lead. Empty: none.
    std::function<bool()> connector;
    // Seconds an admin call waits for the connector's answer before it fails (> 0).
    int validate_timeout_sec = 60;
    // This host's role ("leader" or "follower"); may be empty.
    std::function<std::string()> role;
    // In a controller cluster: the name of the host that leads it ("" when unknown). Empty for
    // a single host.
    std::function<std::string()> cluster_leader;
  };

  // `db` is not owned and must outlive the service and every call it has pending.
  ConfigServiceImpl(Datastore* db, Options options);

  void PutObject(google::protobuf::RpcController* controller, const ConfigObject* request,
                 ConfigObjectRsp* response, google::protobuf::Closure* done) override;
  void DeleteObject(google::protobuf::RpcController* controller, const ConfigObject* request,
                    ConfigObjectRsp* response, google::protobuf::Closure* done) override;
  void GetObject(google::protobuf::RpcController* controller, const ConfigObject* request,
                 ConfigObjectRsp* response, google::protobuf::Closure* done) override;
  void ListObjects(google::protobuf::RpcController* controller, const ConfigListReq* request,
                   ConfigListRsp* response, google::protobuf::Closure* done) override;
  void GetEvents(google::protobuf::RpcController* controller, const EventTailReq* request,
                 EventTailRsp* response, google::protobuf::Closure* done) override;
  void GetStatus(google::protobuf::RpcController* controller, const NullObj* request,
                 HostStatus* response, google::protobuf::Closure* done) override;

 private:
  // Parses the record of a PutObject and applies its write mode; on success *record is what
  // is to be stored under *key. On failure fills `rsp` and returns false.
  bool PrepareWrite(const ConfigObject& req, std::unique_ptr<google::protobuf::Message>* record,
                    std::string* key, ConfigObjectRsp* rsp);
  bool HasConnector() const { return options_.connector && options_.connector(); }
  // Fills `rsp` from the connector's answer about Cloud `uuid`; `done_text` says what was done
  // with the record ("stored", "deleted").
  void ReportConnector(const ConnectorAnswer& answer, const std::string& uuid,
                       const std::string& done_text, ConfigObjectRsp* rsp) const;

  Datastore* db_;
  Options options_;
};
