// The connector's notification entry points (VIGlobalVMNotification,
// VIGlobalResourceNotification, VIVcenterConnectStatus) fed messages built from the input, on
// an in-memory datastore holding a discovered cloud. Every field of a message may be set; texts
// come mostly from the names the stored inventory uses (uuids, MORs, operations, states, by
// what each field holds), so that the messages reach real records. Between messages the input may answer or fail the calls
// the connector made meanwhile (answers are built the same way) and move the clock on.
//
// The cloud is discovered again for every input with the connector tests' own fixture (outside
// a running test), so that no input depends on another.
#include <fuzzer/FuzzedDataProvider.h>
#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/callback.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_multi_cloud_fixture.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kCloud[] = "cloud-a";

// Texts a field may take besides random bytes, by what the field holds, so that an entry names
// stored objects with the right operation often enough to reach its handling.
struct Vocabulary {
  std::vector<std::string> operations = {"enter", "modify", "leave", "error", ""};
  std::vector<std::string> datacenters = {"datacenter-2", "DELETE", "datacenter-3", ""};
  std::vector<std::string> mors;
  std::vector<std::string> uuids;
  std::vector<std::string> states = {"poweredOn", "poweredOff", "suspended", "connected",
                                     "disconnected", "notResponding", "maintenance", ""};
  std::vector<std::string> other = {
      "", "-", corvel_test::kUrl, "other.example", corvel_test::kDc, "Mgmt", "VM Network",
      "KYVSE_TYPE:1,KYVCLOUD_UUID:cloud-a", "KYVSE_TYPE:0,KYVCLOUD_UUID:cloud-b",
      "KYVCLOUD_UUID:", "10.10.0.5", "10.10.0.0", "0.0.0.0", "fe80::1", "00:50:56:aa:00:01",
      "vm-", "Network adapter 1"};

  Vocabulary()
      : mors({"host-10", "host-11", "host-12", "domain-c7", "domain-c8", "dvportgroup-20",
              "pg-mgmt", "network-21", "vm-20", "vm-21", "vm-22", "vm-23", "vm-1"}) {
    for (const char* cloud : {"cloud-a", "cloud-b"}) {
      uuids.push_back(cloud);
      uuids.push_back(corvel_test::DcUuid(cloud));
      for (const std::string& mor : mors) uuids.push_back(mor + "-" + cloud);
    }
    uuids.push_back("sevm-22-cloud-a");
  }

  const std::vector<std::string>& For(const FieldDescriptor* f) const {
    const std::string& name = f->name();
    auto ends_with = [&](const char* tail) {
      const size_t n = std::strlen(tail);
      return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    if (name == "operation") return operations;
    if (name == "datacenter" || ends_with("datacenter_managed_object_id")) return datacenters;
    if (name == "managed_object_id" || name == "host" || ends_with("_mor")) return mors;
    if (ends_with("uuid") || ends_with("uuids")) return uuids;
    if (ends_with("state") || name == "powerstate") return states;
    return other;
  }
};

// Fills messages from the input: which fields are set, how many list entries, and their values.
class MessageBuilder {
 public:
  explicit MessageBuilder(FuzzedDataProvider& in) : in_(in) {
    static const Vocabulary* vocabulary = new Vocabulary();
    words_ = vocabulary;
  }

  void Fill(Message* msg, int depth) {
    const Descriptor* d = msg->GetDescriptor();
    const uint64_t present = in_.ConsumeIntegral<uint64_t>();
    for (int i = 0; i < d->field_count() && in_.remaining_bytes() > 0; ++i) {
      if ((present >> (i % 64) & 1) == 0) continue;
      const FieldDescriptor* f = d->field(i);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= 4) continue;
      const int n = f->is_repeated() ? in_.ConsumeIntegralInRange<int>(1, depth == 0 ? 6 : 3) : 1;
      for (int k = 0; k < n; ++k) SetOne(msg, f, depth);
    }
  }

 private:
  std::string Text(const FieldDescriptor* f) {
    if (in_.ConsumeIntegralInRange<int>(0, 7) != 0) {
      const std::vector<std::string>& words = words_->For(f);
      return words[in_.ConsumeIntegralInRange<size_t>(0, words.size() - 1)];
    }
    return in_.ConsumeRandomLengthString(64);
  }
  template <typename T>
  T Number() {
    return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<T>(0, 12) : in_.ConsumeIntegral<T>();
  }

  void SetOne(Message* msg, const FieldDescriptor* f, int depth) {
    const Reflection* r = msg->GetReflection();
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        rep ? r->AddString(msg, f, Text(f)) : r->SetString(msg, f, Text(f));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(msg, f, Number<int32_t>()) : r->SetInt32(msg, f, Number<int32_t>());
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(msg, f, Number<int64_t>()) : r->SetInt64(msg, f, Number<int64_t>());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(msg, f, Number<uint32_t>()) : r->SetUInt32(msg, f, Number<uint32_t>());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(msg, f, Number<uint64_t>()) : r->SetUInt64(msg, f, Number<uint64_t>());
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        rep ? r->AddDouble(msg, f, in_.ConsumeFloatingPoint<double>())
            : r->SetDouble(msg, f, in_.ConsumeFloatingPoint<double>());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(msg, f, in_.ConsumeFloatingPoint<float>())
            : r->SetFloat(msg, f, in_.ConsumeFloatingPoint<float>());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(msg, f, in_.ConsumeBool()) : r->SetBool(msg, f, in_.ConsumeBool());
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* value =
            f->enum_type()->value(in_.ConsumeIntegralInRange<int>(0, f->enum_type()->value_count() - 1));
        rep ? r->AddEnum(msg, f, value) : r->SetEnum(msg, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth + 1);
        break;
    }
  }

  FuzzedDataProvider& in_;
  const Vocabulary* words_;
};

void CountRun(int* runs) { ++*runs; }

class Harness : public corvel_test::MultiCloudFixture {
 public:
  void TestBody() override {}

  // A fresh datastore and connector holding cloud-a discovered, with the controller's own VM
  // (vm-1), two other VMs and an SE VM.
  void Start() {
    SetUp();
    corvel_test::PutConfig(corvel_test::MakeCluster("cluster-1", "10.10.0.100",
                                                    {{"10.10.0.5", "vm-1"}}),
                           "cluster-1");
    DiscoverCloud(kCloud);
    VIVMNotif se = VmEntry(kCloud, "vm-22");
    se.mutable_vm_info()->set_vcenter_vm_type(VMTYPE_SE_VM);
    se.mutable_vm_info()->set_ovf_kyvsetype_field("KYVSE_TYPE:1,KYVCLOUD_UUID:cloud-a");
    NotifyVms(kCloud,
              {VmEntry(kCloud, "vm-1"), VmEntry(kCloud, "vm-20"), VmEntry(kCloud, "vm-21"), se},
              true, false);
    corvel_test::Drain(io_);
    if (HasFailure()) {
      std::fprintf(stderr, "the discovered cloud could not be set up\n");
      std::abort();
    }
  }
  void Stop() { TearDown(); }

  void Run(FuzzedDataProvider& in) {
    MessageBuilder build(in);
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
      Deliver(in, build);
      AnswerCalls(in, build);
      static const int kSeconds[] = {0, 0, 1, 2, 20, 300, 3600};
      const int s = kSeconds[in.ConsumeIntegralInRange<int>(0, 6)];
      if (s > 0) AdvanceSeconds(s);
    }
  }

 private:
  template <typename Msg>
  void Build(FuzzedDataProvider& in, MessageBuilder& build, Msg* msg) {
    build.Fill(msg, 0);
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {  // mostly for the discovered cloud
      msg->set_vcenter_url(corvel_test::kUrl);
      msg->set_dc_uuid(corvel_test::DcUuid(kCloud));
    }
  }

  void Deliver(FuzzedDataProvider& in, MessageBuilder& build) {
    int runs = 0;
    VoidResponse rsp;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        VIGlobalVMNotif msg;
        Build(in, build, &msg);
        service_->VIGlobalVMNotification(nullptr, &msg, &rsp, google::protobuf::NewCallback(&CountRun, &runs));
        break;
      }
      case 1: {
        VIGlobalResourceNotif msg;
        Build(in, build, &msg);
        service_->VIGlobalResourceNotification(nullptr, &msg, &rsp,
                                               google::protobuf::NewCallback(&CountRun, &runs));
        break;
      }
      default: {
        VIVcenterStatus msg;
        Build(in, build, &msg);
        service_->VIVcenterConnectStatus(nullptr, &msg, &rsp, google::protobuf::NewCallback(&CountRun, &runs));
        break;
      }
    }
    corvel_test::Drain(io_);
    if (runs != 1) {
      std::fprintf(stderr, "a notification completed %d times\n", runs);
      std::abort();
    }
  }

  // The calls the connector made meanwhile: each left pending, failed or answered.
  void AnswerCalls(FuzzedDataProvider& in, MessageBuilder& build) {
    const auto* service = vCenterMgrService::descriptor();
    for (int i = 0, answered = 0; i < service->method_count() && answered < 32; ++i) {
      const std::string& name = service->method(i)->name();
      while (answered < 32 && mgr_.Pending(name) != nullptr && in.remaining_bytes() > 0) {
        const int choice = in.ConsumeIntegralInRange<int>(0, 2);
        if (choice == 0) break;
        ++answered;
        if (choice == 1) {
          mgr_.FailPending(name);
        } else {
          mgr_.Answer<Message>(name, [&](Message* response) { build.Fill(response, 1); });
        }
        corvel_test::Drain(io_);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // lines are still formatted, not written
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto harness = std::make_unique<Harness>();
  harness->Start();
  harness->Run(in);
  harness->Stop();
  return 0;
}
