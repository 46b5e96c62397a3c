/*
 * Stands in for a sibling controller service, serving calls of any service of the schema.
 * Subscribe attaches a request processor to the queue named by the service's option and enters the
 * service in a process-wide registry by service name. CallMethod copies and keeps each request,
 * lets the optional responder fill the answer, completes the call and then tells every
 * process-wide listener. The registry and the listener map are function-local statics shared by
 * all instances; Unsubscribe, also run by the destructor, undoes Subscribe.
 */
#include "platform/siblings/recording_service.h"

#include <glog/logging.h>

#include <map>

#include "platform/svc/svc_request_processor.h"
#include "platform/svc/task_queue.h"
#include "proto/options.pb.h"

namespace {

// Holds only subscribed services; a later service with the same name replaces the earlier entry.
std::map<std::string, RecordingService*>& Registry() {
  static std::map<std::string, RecordingService*> registry;
  return registry;
}

// Keyed by the id AddListener hands out, so listeners hear each call in the order they were added.
std::map<int, RecordingService::Listener>& Listeners() {
  static std::map<int, RecordingService::Listener> listeners;
  return listeners;
}

// Request and response prototypes come from the generated message factory, so the service's
// methods are expected to use compiled-in message types.
const google::protobuf::Message& Prototype(const google::protobuf::Descriptor* d) {
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
}

}  // namespace

RecordingService::RecordingService(const google::protobuf::ServiceDescriptor* descriptor)
    : descriptor_(descriptor), queue_name_(descriptor->options().GetExtension(service_q_name)) {}

RecordingService::~RecordingService() { Unsubscribe(); }

bool RecordingService::Subscribe() {
  // Repeated calls are harmless: a service that is already subscribed returns true at once.
  if (subscribed_) return true;
  // Without a queue name nothing is created or registered.
  if (queue_name_.empty()) return false;
  processor_ = std::make_unique<SvcRequestProcessor>(this);
  TaskQueue::CreateTaskQueue(queue_name_, descriptor_->name(), false);
  TaskQueue::SubscribeToTaskQueuePattern(queue_name_, processor_.get(), nullptr, nullptr);
  subscribed_ = true;
  Registry()[descriptor_->name()] = this;
  return true;
}

void RecordingService::Unsubscribe() {
  if (!subscribed_) return;
  TaskQueue::UnsubscribeFromTaskQueuePattern(queue_name_);
  processor_.reset();
  subscribed_ = false;
  auto it = Registry().find(descriptor_->name());
  // The entry is removed only while it still points at this service, so unsubscribing an older
  // service of the same name leaves a newer one registered.
  if (it != Registry().end() && it->second == this) Registry().erase(it);
}

RecordingService* RecordingService::Find(const std::string& service_name) {
  auto it = Registry().find(service_name);
  return it == Registry().end() ? nullptr : it->second;
}

void RecordingService::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done) {
  Call call;
  call.method = method->name();
  // The request is copied so that the recorded call stays valid after the caller frees its own
  // message.
  call.request.reset(request->New());
  call.request->CopyFrom(*request);
  VLOG(3) << descriptor_->name() << "." << call.method << " " << request->ShortDebugString();
  // The responder runs before done, so the answer is complete when the caller's closure sees it.
  if (responder_ && response != nullptr) responder_(call.method, *request, response);
  // Drops the oldest call first: after 1005 calls the deque holds the 6th to the 1005th.
  if (calls_.size() >= kMaxRecordedCalls) calls_.pop_front();
  calls_.push_back(std::move(call));
  ++call_count_;
  // Listeners run only after the caller has been answered.
  if (done != nullptr) done->Run();
  // A listener may remove itself (or others) while it runs.
  std::vector<int> ids;
  // Ids are collected first because a listener may erase entries of the map while it is being
  // walked.
  for (const auto& entry : Listeners()) ids.push_back(entry.first);
  const Call& recorded = calls_.back();
  const std::string service = descriptor_->name();
  for (int id : ids) {
    auto it = Listeners().find(id);
    if (it == Listeners().end()) continue;
    // The copy keeps the function alive even if it removes itself from the map while it runs.
    Listener listener = it->second;
    listener(service, recorded);
  }
}

int RecordingService::AddListener(Listener listener) {
  static int next_id = 0;
  Listeners()[++next_id] = std::move(listener);
  return next_id;
}

void RecordingService::RemoveListener(int id) { Listeners().erase(id); }

const google::protobuf::Message& RecordingService::GetRequestPrototype(
    const google::protobuf::MethodDescriptor* method) const {
  return Prototype(method->input_type());
}

const google::protobuf::Message& RecordingService::GetResponsePrototype(
    const google::protobuf::MethodDescriptor* method) const {
  return Prototype(method->output_type());
}
