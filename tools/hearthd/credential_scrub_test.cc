// No credential leaves the host: every message type the admin port can answer with, filled
// through reflection with a marker in each credential field, goes through the host's answer
// paths and the marker is found in none of their output.
#include "tools/hearthd/credential_scrub.h"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/util/json_util.h>

#include <boost/asio/io_context.hpp>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/transaction.h"
#include "platform/svc/svc_request_processor.h"
#include "platform/svc/task_queue.h"
#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/corvel_service.pb.h"
#include "tools/hearthd/config_service.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

constexpr char kMarker[] = "Cr3d-Marker-7731";
constexpr int kDepth = 4;

std::unique_ptr<Message> New(const Descriptor* d) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The services the admin port serves.
std::vector<const ServiceDescriptor*> AdminServices() {
  return {ConfigService::descriptor(), CorvelService::descriptor(),
          CorvelCliService::descriptor()};
}

// Every message type of the schema files the host can answer from (the admin services' files,
// the configuration and runtime records) and of everything they import, nested types included.
std::vector<const Descriptor*> SchemaTypes() {
  std::vector<const FileDescriptor*> todo;
  for (const auto* s : AdminServices()) todo.push_back(s->file());
  todo.push_back(Cloud::descriptor()->file());
  todo.push_back(CorvelVcenterRuntime::descriptor()->file());
  std::set<const FileDescriptor*> seen;
  std::vector<const Descriptor*> types;
  std::vector<const Descriptor*> nested;
  while (!todo.empty()) {
    const FileDescriptor* f = todo.back();
    todo.pop_back();
    // The protobuf library's own files describe no record of ours.
    if (f->name().rfind("google/protobuf/", 0) == 0 || !seen.insert(f).second) continue;
    for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    for (int i = 0; i < f->message_type_count(); ++i) nested.push_back(f->message_type(i));
  }
  while (!nested.empty()) {
    const Descriptor* d = nested.back();
    nested.pop_back();
    types.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) nested.push_back(d->nested_type(i));
  }
  return types;
}

// The test's own idea of a credential, independent of the code under test: a string field
// with "password" in its name.
bool HoldsPassword(const FieldDescriptor* f) {
  std::string name = f->name();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && name.find("password") != std::string::npos;
}

// Sets every field of `msg`, lists with two entries, messages down to `depth` levels; the
// fields that hold passwords get the marker.
void Fill(Message* msg, int depth) {
  const Descriptor* d = msg->GetDescriptor();
  const auto* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth > 0) Fill(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth - 1);
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          const std::string v = HoldsPassword(f) ? kMarker : "v" + std::to_string(k);
          rep ? r->AddString(msg, f, v) : r->SetString(msg, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(msg, f, k + 1) : r->SetInt32(msg, f, k + 1);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(msg, f, k + 1) : r->SetInt64(msg, f, k + 1);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(msg, f, k + 1) : r->SetUInt32(msg, f, k + 1);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(msg, f, k + 1) : r->SetUInt64(msg, f, k + 1);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(msg, f, 1.5) : r->SetDouble(msg, f, 1.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(msg, f, 1.5f) : r->SetFloat(msg, f, 1.5f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* v = f->enum_type()->value(f->enum_type()->value_count() - 1);
          rep ? r->AddEnum(msg, f, v) : r->SetEnum(msg, f, v);
          break;
        }
      }
    }
  }
}

std::unique_ptr<Message> Filled(const Descriptor* d) {
  auto msg = New(d);
  Fill(msg.get(), kDepth);
  return msg;
}

bool HasMarker(const Message& m) {
  return m.SerializeAsString().find(kMarker) != std::string::npos ||
         m.DebugString().find(kMarker) != std::string::npos;
}

// The answer of a JSON-carrying record, read back into its type, so that a credential in a
// bytes field (base64 in JSON) is found as well.
bool JsonHasMarker(const std::string& json, const Descriptor* d) {
  if (json.find(kMarker) != std::string::npos) return true;
  auto back = New(d);
  google::protobuf::util::JsonParseOptions opts;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, back.get(), opts).ok()) << json;
  return HasMarker(*back);
}

TEST(CredentialScrubTest, EverySchemaTypeLosesItsCredentials) {
  int with_credentials = 0;
  for (const Descriptor* d : SchemaTypes()) {
    SCOPED_TRACE(d->full_name());
    auto msg = Filled(d);
    if (HasMarker(*msg)) ++with_credentials;
    ScrubCredentials(msg.get());
    EXPECT_FALSE(HasMarker(*msg));
  }
  // The walk reached the records that hold credentials (cloud, vCenter, APIC, logins, ...).
  EXPECT_GE(with_credentials, 10);
}

TEST(CredentialScrubTest, NamesThatHoldCredentials) {
  const struct {
    const char* field;
    bool credential;
  } cases[] = {
      {"password", true},
      {"apic_password", true},
      {"Password_hint", true},
      {"passwd", true},
      {"username", false},
      {"uuid", false},
  };
  std::set<std::string> names;
  for (const Descriptor* d : SchemaTypes()) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (IsCredentialField(d->field(i))) names.insert(d->field(i)->name());
    }
  }
  EXPECT_TRUE(names.count("password") && names.count("apic_password"));
  // Checked on fields of a scratch type, so every name can be tried.
  google::protobuf::DescriptorPool pool;
  google::protobuf::FileDescriptorProto file;
  file.set_name("scratch.proto");
  auto* type = file.add_message_type();
  type->set_name("Scratch");
  int number = 1;
  for (const auto& c : cases) {
    auto* f = type->add_field();
    f->set_name(c.field);
    f->set_number(number++);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  const Descriptor* scratch = pool.BuildFile(file)->message_type(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(IsCredentialField(scratch->FindFieldByName(c.field)), c.credential);
  }
}

// Serves any service by filling each response with markers; completes half of the methods
// through the served controller's callback, as some services do.
class FillingService : public google::protobuf::Service {
 public:
  explicit FillingService(const ServiceDescriptor* d) : d_(d) {}
  const ServiceDescriptor* GetDescriptor() override { return d_; }
  void CallMethod(const MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const Message*, Message* response, google::protobuf::Closure* done) override {
    Fill(response, kDepth);
    auto* served = dynamic_cast<SvcRpcController*>(controller);
    if (method->index() % 2 == 1 && served != nullptr) {
      served->get_callback()->Run();
    } else {
      done->Run();
    }
  }
  const Message& GetRequestPrototype(const MethodDescriptor* m) const override {
    return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
  }
  const Message& GetResponsePrototype(const MethodDescriptor* m) const override {
    return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type());
  }

 private:
  const ServiceDescriptor* d_;
};

TEST(CredentialScrubTest, EveryAdminPortAnswerLeavesWithoutCredentials) {
  for (const ServiceDescriptor* s : AdminServices()) {
    FillingService inner(s);
    ScrubbingService scrubbing(&inner);
    SvcRequestProcessor processor(&scrubbing);
    for (int i = 0; i < s->method_count(); ++i) {
      const MethodDescriptor* m = s->method(i);
      SCOPED_TRACE(m->full_name());
      int answers = 0;
      processor.Dispatch(m, New(m->input_type()),
                         [&](const SvcRpcController&, const Message& response) {
                           ++answers;
                           EXPECT_FALSE(HasMarker(response));
                         });
      EXPECT_EQ(answers, 1);
    }
  }
}

// Records of every type stored with credentials, read back through the admin service.
TEST(CredentialScrubTest, StoredRecordsAreShownWithoutCredentials) {
  kyv::ScopedFakeClock clock;
  boost::asio::io_context io;
  TaskQueue taskq(io);
  auto db = Datastore::InMemory();
  Datastore::g_db_ = db.get();
  db->AttachObjectClient(&io);
  ConfigServiceImpl config(db.get(), ConfigServiceImpl::Options());
  ScrubbingService scrubbing(&config);
  SvcRequestProcessor processor(&scrubbing);
  const MethodDescriptor* get = ConfigService::descriptor()->FindMethodByName("GetObject");
  const MethodDescriptor* list = ConfigService::descriptor()->FindMethodByName("ListObjects");

  int served = 0;
  for (const Descriptor* d : SchemaTypes()) {
    SCOPED_TRACE(d->full_name());
    auto record = Filled(d);
    const bool credentials = HasMarker(*record);
    // As a configuration record and as a runtime record.
    auto* txn = new Transaction(db.get());
    txn->db_view()->DbUpdate(DbIndex(db_table_name_from_pb(d->name()), "cfg"), record.get(),
                             nullptr, false, false, false);
    txn->db_view()->DbUpdate(DbIndex(db_table_name_from_pb(d->name()), "rt"), nullptr,
                             record.get(), false, false, false);
    ASSERT_EQ(txn->Commit(false), SYSERR_SUCCESS);

    std::vector<std::string> shown;
    bool refused = false;
    for (const char* key : {"cfg", "rt"}) {
      auto req = std::make_unique<ConfigObject>();
      req->set_type(d->full_name());
      req->set_uuid(key);
      processor.Dispatch(get, std::move(req), [&](const SvcRpcController&, const Message& rsp) {
        const auto& answer = static_cast<const ConfigObjectRsp&>(rsp);
        refused |= answer.status() == SYSERR_INVALID_ARG;
        shown.push_back(answer.object().json());
      });
    }
    auto req = std::make_unique<ConfigListReq>();
    req->set_type(d->full_name());
    processor.Dispatch(list, std::move(req), [&](const SvcRpcController&, const Message& rsp) {
      for (const auto& o : static_cast<const ConfigListRsp&>(rsp).objects()) shown.push_back(o.json());
    });
    if (refused) {
      // A type the host does not serve shows nothing at all.
      for (const std::string& json : shown) EXPECT_TRUE(json.empty()) << json;
      continue;
    }
    ++served;
    ASSERT_GE(shown.size(), 4u);
    for (const std::string& json : shown) {
      if (credentials) {
        EXPECT_FALSE(json.empty());
      }
      EXPECT_FALSE(JsonHasMarker(json, d)) << json;
    }
  }
  // The configuration records and the connector's runtime records are served.
  EXPECT_EQ(served, 19);
  Datastore::g_db_ = nullptr;
}

}  // namespace
