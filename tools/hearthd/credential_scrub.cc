/*
 * Strips credentials out of protobuf messages and applies that stripping to another service's
 * answers. ScrubCredentials walks a message through reflection, clearing credential-named string
 * or bytes fields and unknown fields at every depth. ScrubbingService forwards each call to the
 * wrapped service with a completion closure that scrubs the response before running the caller's
 * done, and gives that closure to a served controller too.
 */
#include "tools/hearthd/credential_scrub.h"

#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/svc/svc_rpc_controller.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool IsCredentialField(const FieldDescriptor* field) {
  // Bytes fields also report CPPTYPE_STRING, so both kinds are checked.
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
  std::string name = field->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // For example "Password_hint" lowers to "password_hint" and matches, and "db_passwd" matches
  // "passwd".
  return name.find("password") != std::string::npos || name.find("passwd") != std::string::npos;
}

void ScrubCredentials(Message* msg) {
  const auto* refl = msg->GetReflection();
  // This runs at each nesting level through the recursion below, so nested messages lose their
  // unknown fields too.
  refl->MutableUnknownFields(msg)->Clear();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(*msg, &fields);  // the fields that are set, extensions included
  for (const FieldDescriptor* f : fields) {
    if (IsCredentialField(f)) {
      refl->ClearField(msg, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*msg, f); ++i) {
          // Map fields report as repeated message fields, so map entries are walked here.
          ScrubCredentials(refl->MutableRepeatedMessage(msg, f, i));
        }
      } else {
        ScrubCredentials(refl->MutableMessage(msg, f));
      }
    }
  }
}

namespace {

void ScrubThenRun(Message* response, google::protobuf::Closure* done) {
  // With a null response there is nothing to scrub, but done still runs.
  if (response != nullptr) ScrubCredentials(response);
  done->Run();
}

}  // namespace

const google::protobuf::ServiceDescriptor* ScrubbingService::GetDescriptor() {
  return inner_->GetDescriptor();
}

void ScrubbingService::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const Message* request, Message* response,
                                  google::protobuf::Closure* done) {
  // NewCallback gives a one-shot closure that deletes itself after it runs.
  google::protobuf::Closure* wrapped =
      done == nullptr ? nullptr : google::protobuf::NewCallback(&ScrubThenRun, response, done);
  // A served call may be completed through its controller: that path must scrub too.
  auto* served = dynamic_cast<SvcRpcController*>(controller);
  // Only a controller still holding this same done is redirected, so either way of completing
  // scrubs before done runs.
  if (served != nullptr && served->get_callback() == done) served->set_callback(wrapped);
  inner_->CallMethod(method, controller, request, response, wrapped);
}

const Message& ScrubbingService::GetRequestPrototype(
    const google::protobuf::MethodDescriptor* method) const {
  return inner_->GetRequestPrototype(method);
}

const Message& ScrubbingService::GetResponsePrototype(
    const google::protobuf::MethodDescriptor* method) const {
  return inner_->GetResponsePrototype(method);
}
