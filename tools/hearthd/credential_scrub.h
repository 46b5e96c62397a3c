// Keeps credentials inside the host: every answer of the admin port passes through here.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

// True for a field that holds a credential: a string or bytes field whose name contains
// "password" or "passwd" (in any case).
bool IsCredentialField(const google::protobuf::FieldDescriptor* field);

// Clears every credential field of `msg` at any depth (singular, repeated and map-valued
// messages, extensions included) and drops unknown fields, whose content cannot be judged.
void ScrubCredentials(google::protobuf::Message* msg);

// Serves `inner` (not owned; must outlive this) unchanged, except that each response is
// scrubbed before the call completes, whether the inner service runs the `done` it was given
// or the served controller's get_callback().
class ScrubbingService : public google::protobuf::Service {
 public:
  explicit ScrubbingService(google::protobuf::Service* inner) : inner_(inner) {}

  const google::protobuf::ServiceDescriptor* GetDescriptor() override;
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  const google::protobuf::Message& GetRequestPrototype(
      const google::protobuf::MethodDescriptor* method) const override;
  const google::protobuf::Message& GetResponsePrototype(
      const google::protobuf::MethodDescriptor* method) const override;

 private:
  google::protobuf::Service* inner_;
};
