/*
 * Stands in for the host in tests: FakeHost answers calls from a HostSetup with fixed records and
 * logs each call, and RunCli runs the whole command line against it while capturing standard
 * output and error. CallMethod logs a description of the call, then fails as the setup asks, then
 * lets AnswerConfig fill configuration, status and event answers and fills RPC, SE road and SE
 * list answers itself; Dump supplies one runtime record per table. name_suffix is appended to
 * names and messages in the answers. RunCli's connect factory and every FakeHost append to the
 * same calls vector, so the log keeps the order of events.
 */
#include "tools/corvel_cli/cli_test_host.h"

#include <gflags/gflags.h>

#include <iostream>
#include <sstream>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "proto/se_road.pb.h"
#include "tools/corvel_cli/command_line.h"

namespace corvel_cli_test {

using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

namespace {

std::string Describe(const MethodDescriptor& method, const Message& request) {
  // A ConfigObject request is logged field by field so that its JSON appears as sent; any other
  // request is logged as ShortDebugString on one line.
  if (const auto* obj = dynamic_cast<const ConfigObject*>(&request)) {
    // The record's JSON as it was sent, not escaped.
    return method.name() + " " + obj->type() + " " + obj->uuid() + " " +
           ConfigWriteMode_Name(obj->mode()) + " " + obj->json();
  }
  return method.name() + " " + request.ShortDebugString();
}

void Dump(VIDatastoreObject table, const std::string& suffix, VIDatastoreContents* out) {
  // Each known table gets one record and any other table leaves the added contents empty; the host
  // and vCenter names carry the suffix, the port group's name does not.
  if (table == CORVELHOST) {
    CorvelHostRuntime* h = out->add_host_info();
    h->set_name("esx-01" + suffix);
    h->set_uuid("host-10-cloud-lab");
    h->set_managed_object_id("host-10");
    h->set_cloud_uuid("cloud-lab");
    // A value that does not fit in 32 bits.
    h->set_mem(int64_t{1} << 40);
  } else if (table == CORVELNW) {
    CorvelNWRuntime* pg = out->add_nw_info();
    pg->set_name("dvpg-web");
    pg->set_uuid("dvportgroup-21-cloud-lab");
    pg->set_managed_object_id("dvportgroup-21");
    pg->set_cloud_uuid("cloud-lab");
    IpAddrPrefix* prefix = pg->add_ip_subnet()->mutable_prefix();
    prefix->mutable_ip_addr()->set_type(V4);
    prefix->mutable_ip_addr()->set_addr("10.20.1.0");
    prefix->set_mask(24);
  } else if (table == CORVELVCENTER) {
    CorvelVcenterRuntime* vc = out->add_vcenter_info();
    vc->set_uuid("cloud-lab");
    vc->set_name("vc" + suffix);
    vc->set_num_vms(int64_t{1} << 40);
  }
}

void AnswerConfig(const HostSetup& s, const std::string& method, const Message& request,
                  Message* response) {
  // The answer is chosen by the response's dynamic type; a response of none of these types is left
  // untouched.
  if (auto* list = dynamic_cast<ConfigListRsp*>(response)) {
    list->set_status(SYSERR_SUCCESS);
    // Only a list of type "Cloud" returns records, the two clouds "lab" and "far"; any other type
    // succeeds with an empty list.
    if (static_cast<const ConfigListReq&>(request).type() != "Cloud") return;
    for (const char* name : {"lab", "far"}) {
      ConfigObject* o = list->add_objects();
      o->set_type("Cloud");
      o->set_uuid(std::string("cloud-") + name);
      // For "lab" this gives uuid "cloud-lab" and JSON with "name":"lab" and
      // "vcenter_url":"vc.lab".
      o->set_json(std::string(R"({"uuid":"cloud-)") + name + R"(","name":")" + name +
                  R"(","vtype":"CLOUD_VCENTER","vcenter_configuration":{"vcenter_url":"vc.)" +
                  name + R"(","datacenter":"dc"}})");
    }
  } else if (auto* obj = dynamic_cast<ConfigObjectRsp*>(response)) {
    // Reads find nothing; writes and deletions succeed, but for the uuid "gone".
    const auto& req = static_cast<const ConfigObject&>(request);
    // GetObject always finds nothing; the uuid "gone" fails every other call that takes a
    // ConfigObject too.
    if (method == "GetObject" || req.uuid() == "gone") {
      obj->set_status(SYSERR_DB_OBJ_NOT_FOUND);
      obj->set_error("no " + req.type() + " with uuid " + req.uuid() + s.name_suffix);
      return;
    }
    obj->set_status(SYSERR_SUCCESS);
    obj->mutable_object()->set_type(req.type());
    obj->mutable_object()->set_uuid(req.uuid());
  } else if (auto* status = dynamic_cast<HostStatus*>(response)) {
    status->set_controller_uuid("cluster-1" + s.name_suffix);
    status->set_vcmgr_connected(s.manager_connected);
    // Only with runs_connector does the status list "corvel", the service that ManagerConnected
    // looks for.
    if (s.runs_connector) status->add_services("corvel");
  } else if (auto* events = dynamic_cast<EventTailRsp*>(response)) {
    EventLog* e = events->add_events();
    e->set_report_timestamp(uint64_t{1767225600} << 32);  // 2026-01-01T00:00:00Z
    e->set_event_id(VINFRA_DISC_HOST);
    e->set_obj_uuid("cluster-1");
    e->mutable_event_details()->mutable_disc_summary()->set_vcenter("cloud-lab");
    e->mutable_event_details()->mutable_disc_summary()->set_num_hosts(4);
    EventLog* other = events->add_events();
    other->set_report_timestamp(uint64_t{1767229200} << 32);  // an hour later
    other->set_event_id(VCENTER_BAD_CREDENTIALS);
    other->set_obj_uuid("host-1-cloud-far");
    other->set_event_description("refused" + s.name_suffix);
  }
}

}  // namespace

bool FakeHost::CallMethod(const MethodDescriptor* method, const Message& request,
                          Message* response, int timeout_sec, CliError* err) {
  // Logged before any failure, so failed calls also appear, each with its timeout in seconds.
  calls_->push_back(Describe(*method, request) + " [" + std::to_string(timeout_sec) + " s]");
  // fail_calls makes every call return the preset failure.
  if (setup_.fail_calls) {
    *err = setup_.failure;
    return false;
  }
  // Without a connector only ConfigService calls go through; any other service fails with the
  // "unknown service" text that CallCliService rewords.
  if (!setup_.runs_connector && method->service()->name() != "ConfigService") {
    *err = CliError(kExitFailed, "the host refused the call: unknown service " +
                                     method->service()->full_name());
    return false;
  }
  // AnswerConfig runs for every response first; the branches below fill the types it does not
  // handle.
  AnswerConfig(setup_, method->name(), request, response);
  if (auto* rsp = dynamic_cast<RPCResponse*>(response)) {
    rsp->set_rpc_status(0);
    const auto* req = dynamic_cast<const RPCRequest*>(&request);
    // Only a VIDATASTORECONTENTS request gets a dump, added as one datastore_contents entry.
    if (req != nullptr && req->obj_type() == VIDATASTORECONTENTS) {
      Dump(req->filter().vi_redis_datastore_filter().table(), setup_.name_suffix,
           rsp->mutable_resource()->add_datastore_contents());
    }
  } else if (auto* road = dynamic_cast<SeRoadRsp*>(response)) {
    road->set_success(true);
    road->set_outcome("road done" + setup_.name_suffix);
    SeRoadStep* step = road->add_steps();
    step->set_step("capacity");
    step->set_ok(true);
    step->set_detail("1 of 1 hosts" + setup_.name_suffix);
  } else if (auto* ses = dynamic_cast<SeListRsp*>(response)) {
    const auto& req = static_cast<const SeListReq&>(request);
    // An empty cloud uuid or "cloud-lab" lists SE se-1; any other cloud gets an empty list.
    if (req.cloud_uuid().empty() || req.cloud_uuid() == "cloud-lab") {
      SeListEntry* e = ses->add_ses();
      e->set_se_uuid("se-1");
      e->set_name("se-one" + setup_.name_suffix);
      e->set_cloud_uuid("cloud-lab");
      e->set_powerstate("poweredOn");
      e->set_vnics(2);
    }
  }
  return true;
}

namespace {

// argv for RunCommandLine: "corvel-cli" and `args`; the strings live as long as the object.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : words_{"corvel-cli"} {
    words_.insert(words_.end(), args.begin(), args.end());
    // Pointers are taken only after every string is in place, so no later insert can move them;
    // the trailing nullptr ends argv as C requires.
    for (auto& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

}  // namespace

Outcome RunCli(const std::vector<std::string>& args, const HostSetup& setup) {
  // FlagSaver restores every gflag on return, so flags parsed in this run do not carry over into
  // the next one.
  gflags::FlagSaver flags;
  Outcome o;
  std::ostringstream out;
  std::ostringstream err;
  // Both streams are redirected into the string buffers for the run and the old buffers are put
  // back afterwards.
  std::streambuf* cout = std::cout.rdbuf(out.rdbuf());
  std::streambuf* cerr = std::cerr.rdbuf(err.rdbuf());
  Argv argv(args);
  // The factory runs for each connection: it logs "connect host:port" and returns a FakeHost that
  // appends its own calls to the same list.
  o.status = RunCommandLine(argv.argc(), argv.argv(), [&](const std::string& host, int port) {
    o.calls.push_back("connect " + host + ":" + std::to_string(port));
    return std::make_unique<FakeHost>(setup, &o.calls);
  });
  std::cout.rdbuf(cout);
  std::cerr.rdbuf(cerr);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string Joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  // The separator goes only between words: {"a","b"} with ", " gives "a, b", and no words give an
  // empty string.
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

}  // namespace corvel_cli_test
