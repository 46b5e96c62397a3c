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
//
// Each step has its own time limit and ends before the next one starts: the wait for a report or
// a record has the request's step time-out; the capacity and power calls, which the connector
// holds open until vCenter answers, have the connector's own bound on its calls to the vCenter
// manager.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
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
  // How the run goes on once the report its step waits for has come.
  using ReportHandler = std::function<void(Run*)>;
  // Given a report (method name, message): its handler when the report is the one the run's step
  // waits for, else an empty handler.
  using ReportMatcher = std::function<ReportHandler(const std::string& method,
                                                    const google::protobuf::Message& msg)>;

  // `road` names the road in the metrics ("capacity", "deploy", "delete", "power").
  Run* NewRun(const char* road, google::protobuf::RpcController* controller, SeRoadRsp* response,
              google::protobuf::Closure* done, const std::string& cloud, int step_timeout);
  // The run `id`, or null once it has finished.
  Run* Find(uint64_t id);
  // The run `id` while `step_id` is its current step, or null.
  Run* Current(uint64_t id, uint64_t step_id);
  // Ends the run's current step: its timer is stopped, its report no longer awaited, and what it
  // left behind (a timer already due, a call answered late) is ignored from now on.
  void EndStep(Run* run);
  // Ends the current step and returns the number of the one that starts.
  uint64_t StartStep(Run* run);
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
  // Starts a step that looks at the SE VM record now and every 100 ms until `want(record or
  // null)` holds or the step time-out has passed; then `then(run, held)`.
  void PollRecord(Run* run, const std::string& step,
                  std::function<bool(const class CorvelSEVMRuntime*)> want,
                  std::function<void(Run*, bool)> then);
  void PollOnce(const std::shared_ptr<Poll>& poll);
  // Starts a step that waits for a report matched by `matcher`, for the run's step time-out; on
  // time-out the run fails with `what`. Returns the step's number.
  uint64_t AwaitReport(Run* run, const std::string& what, ReportMatcher matcher);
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
