// A stand-in for a sibling controller service: serves any service of the schema on its task
// queue, answers every call with an empty response and records the last calls that reached it
// (kMaxRecordedCalls), so that tests and the CLI can see the connector's reports.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SvcRequestProcessor;

class RecordingService : public google::protobuf::Service {
 public:
  struct Call {
    std::string method;
    std::unique_ptr<google::protobuf::Message> request;
  };

  // `descriptor` must outlive the service (descriptors of the generated pool do).
  explicit RecordingService(const google::protobuf::ServiceDescriptor* descriptor);
  ~RecordingService() override;

  // Subscribes to the task queue named by the service's `service_q_name` option. Returns false
  // when the service has no queue name or no task queue exists.
  bool Subscribe();
  void Unsubscribe();
  const std::string& queue_name() const { return queue_name_; }

  // Calls kept per service: a host that runs for months holds only the last ones.
  static constexpr size_t kMaxRecordedCalls = 1000;
  // The calls kept, oldest first: the last kMaxRecordedCalls that reached the service.
  const std::deque<Call>& calls() const { return calls_; }
  // Calls that reached the service since it was created or cleared, kept or not.
  uint64_t call_count() const { return call_count_; }

  // Fills the answer of each call before it is completed (without one every call is answered
  // with an empty response): (method name, request, response).
  using Responder = std::function<void(const std::string& method,
                                       const google::protobuf::Message& request,
                                       google::protobuf::Message* response)>;
  void set_responder(Responder responder) { responder_ = std::move(responder); }
  void clear_calls() {
    calls_.clear();
    call_count_ = 0;
  }

  // Every recording service that is currently subscribed, found by service name ("PoolService").
  static RecordingService* Find(const std::string& service_name);

  // Listeners hear every call that reaches any recording service of the process, once it is
  // recorded and answered: (service name, call). AddListener returns the id to remove it with.
  using Listener = std::function<void(const std::string& service, const Call& call)>;
  static int AddListener(Listener listener);
  static void RemoveListener(int id);

  const google::protobuf::ServiceDescriptor* GetDescriptor() override { return descriptor_; }
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  const google::protobuf::Message& GetRequestPrototype(
      const google::protobuf::MethodDescriptor* method) const override;
  const google::protobuf::Message& GetResponsePrototype(
      const google::protobuf::MethodDescriptor* method) const override;

 private:
  const google::protobuf::ServiceDescriptor* descriptor_;
  std::string queue_name_;
  std::unique_ptr<SvcRequestProcessor> processor_;
  bool subscribed_ = false;
  std::deque<Call> calls_;
  uint64_t call_count_ = 0;
  Responder responder_;
};
