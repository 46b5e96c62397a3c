// The SE resource manager's side of an SE VM's road, as little of it as a controller needs: it
// asks the connector for host capacity, places the SE on the usable host with the most room,
// asks for the SE VM, waits for the outcome (the SE manager's announcement or a failure report)
// and for the SE VM's record, sets the management address and the data vNICs, powers the SE VM
// on when it has data vNICs, and reports every step. Deletion and power changes go the same way.
// Served on the host's admin port (SeRoadService); every call answers once, when its road ends.
//
// Runs on the host's I/O context; the connector is reached over the task queue and its reports
// are heard through RecordingService's listeners. SE VMs deployed in the same cloud and SE group
// at the same time are matched to the SE manager's announcements in the order these arrive.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/siblings/recording_service.h"
#include "proto/corvel_service.pb.h"
#include "proto/se_road.pb.h"

class Datastore;

class SeRoad : public SeRoadService {
 public:
  // `io` and `db` are borrowed and must outlive the road.
  SeRoad(boost::asio::io_context& io, Datastore* db);
  // Stops every wait. Served calls still open are left unanswered (the host is stopping).
  ~SeRoad() override;
  SeRoad(const SeRoad&) = delete;
  SeRoad& operator=(const SeRoad&) = delete;

  void Capacity(google::protobuf::RpcController* controller, const SeCapacityReq* request,
                SeRoadRsp* response, google::protobuf::Closure* done) override;
  void Deploy(google::protobuf::RpcController* controller, const SeDeployReq* request,
              SeRoadRsp* response, google::protobuf::Closure* done) override;
  void Delete(google::protobuf::RpcController* controller, const SeDeleteReq* request,
              SeRoadRsp* response, google::protobuf::Closure* done) override;
  void Power(google::protobuf::RpcController* controller, const SePowerReq* request,
             SeRoadRsp* response, google::protobuf::Closure* done) override;
  void List(google::protobuf::RpcController* controller, const SeListReq* request,
            SeListRsp* response, google::protobuf::Closure* done) override;

  // Roads still running.
  size_t running() const { return runs_.size(); }

 private:
  struct Run;
  struct Poll;

  Run* NewRun(google::protobuf::RpcController* controller, SeRoadRsp* response,
              google::protobuf::Closure* done, const std::string& cloud, int step_timeout);
  // The run `id`, or null once it has finished.
  Run* Find(uint64_t id);
  // Ends a run: the outcome, the answer, and the run's release.
  void Finish(Run* run, bool success, const std::string& outcome);
  void Step(Run* run, const std::string& step, bool ok, const std::string& detail);

  // Capacity of the cloud's hosts; then `next(run)` unless the run failed.
  void QueryCapacity(Run* run, const std::string& se_grp, int num_cpu, int64_t memory,
                     void (SeRoad::*next)(Run*));
  void PlaceAndCreate(Run* run);
  void AwaitRecord(Run* run);
  void SetMgmtIp(Run* run);
  void SetVnics(Run* run);
  void PowerOn(Run* run);
  // Sends a configuration call whose outcome comes as a report of type Report (matched by the
  // run's cookie) through `report_method`; success goes on with `next`, anything else fails the
  // run at `step`.
  template <typename Req, typename Rsp, typename Report>
  void Configure(Run* run,
                 void (CorvelService_Stub::*method)(google::protobuf::RpcController*, const Req*,
                                                    Rsp*, google::protobuf::Closure*),
                 const Req& req, const std::string& report_method, const std::string& step,
                 const std::string& ok_detail, void (SeRoad::*next)(Run*));
  // The SE VM record of a delete or power request: fills the answer's names and the run's cloud;
  // false (the run finished) when the record is missing or the request is bad.
  bool StartOnSe(Run* run, const std::string& se_uuid);
  void Deployed(Run* run);
  void ChangePower(Run* run, const std::string& action, bool last);
  // Polls the SE VM record every 100 ms until `want(record or null)` holds or the step's time
  // runs out; then `then(run, held)`.
  void PollRecord(Run* run, const std::string& step,
                  std::function<bool(const class CorvelSEVMRuntime*)> want,
                  std::function<void(Run*, bool)> then);
  void PollOnce(const std::shared_ptr<Poll>& poll);
  // Waits for a report accepted by `accept` (true: consumed) or the step's time; on time-out
  // the run fails with `what`.
  void AwaitReport(Run* run, const std::string& what,
                   std::function<bool(const std::string& method,
                                      const google::protobuf::Message& msg)> accept);
  void OnReport(const std::string& service, const RecordingService::Call& call);

  boost::asio::io_context& io_;
  Datastore* db_;
  uint64_t next_id_ = 0;
  int next_name_ = 0;
  std::map<uint64_t, std::unique_ptr<Run>> runs_;
  int listener_id_ = 0;
  // Callbacks hold a weak reference: once it expires the road is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
