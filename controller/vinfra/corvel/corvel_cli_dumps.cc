// The diagnostic service's datastore dumps: every record of one runtime table, copied into the
// answer. Credentials never leave: the vCenter dump clears the password of each copy.
#include <google/protobuf/repeated_field.h>

#include <vector>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_common.h"

namespace {

// One dump: the typed lookup, the list of VIDatastoreContents it fills and the log line for a
// key that cannot be read.
template <typename Record>
struct Dump {
  Syserr (*lookup)(Transaction*, const std::string&, Record**);
  google::protobuf::RepeatedPtrField<Record>* (VIDatastoreContents::*list)();
  const char* unreadable;
};

// What a copy keeps of a record: everything but credentials.
template <typename Record>
void Scrub(Record*) {}
template <>
void Scrub(CorvelVcenterRuntime* vc) {
  vc->clear_password();
}

// Adds one VIDatastoreContents entry holding every readable record of the table, in key order.
template <typename Record>
void DumpTable(Datastore* db, const Dump<Record>& dump, RPCResponse* response) {
  VIDatastoreContents* contents = response->mutable_resource()->add_datastore_contents();
  auto* txn = new Transaction();
  int64_t count = 0;
  CorvelCliForEachRecord(txn, db, dump.lookup, dump.unreadable,
                         [&](const std::string&, Record* rec) {
                           Record* copy = (contents->*dump.list)()->Add();
                           copy->CopyFrom(*rec);
                           Scrub(copy);
                           ++count;
                           return true;
                         });
  contents->set_num_objects(count);
  txn->Abort(false);
}

}  // namespace

void CorvelCliServiceImpl::RetrieveRedis(google::protobuf::RpcController* controller,
                                         const RPCRequest* request, RPCResponse* response,
                                         google::protobuf::Closure* done) {
  const VIRedisDatastoreFilter& filter = request->filter().vi_redis_datastore_filter();
  // A table value this schema does not know arrives as an absent one.
  const int table = filter.has_table() ? static_cast<int>(filter.table()) : 0;
  TRACE(p_logger_, TRACE_LEVEL_DEBUG) << "Datastore Table : " << table;
  switch (table) {
    case CORVELVCENTER:
      return RetrieveVcenterRuntime(controller, request, response, done);
    case CORVELDC:
      return RetrieveDCRuntime(controller, request, response, done);
    case CORVELHOST:
      return RetrieveHostRuntime(controller, request, response, done);
    case CORVELCLUSTER:
      return RetrieveClusterRuntime(controller, request, response, done);
    case CORVELNW:
      return RetrieveNWRuntime(controller, request, response, done);
    case CORVELSEVM:
      return RetrieveSEVMRuntime(controller, request, response, done);
    case CORVELVM:
      return RetrieveVMRuntime(controller, request, response, done);
    default:
      return CorvelCliCompleteCall(controller, response, 0, done);
  }
}

void CorvelCliServiceImpl::RetrieveVcenterRuntime(google::protobuf::RpcController* controller,
                                                  const RPCRequest*, RPCResponse* response,
                                                  google::protobuf::Closure* done) {
  DumpTable<CorvelVcenterRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveVcenterinDbview, &VIDatastoreContents::mutable_vcenter_info,
       "Could not retrieve CorvelVcenterRuntime for Vcenter : "},
      response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveDCRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest*, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  DumpTable<CorvelDCRuntime>(datastore(),
                             {&CorvelInventoryRetrieveDCinDbview,
                              &VIDatastoreContents::mutable_dc_info,
                              "Could not retrieve CorvelDCRuntime for DC : "},
                             response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveHostRuntime(google::protobuf::RpcController* controller,
                                               const RPCRequest*, RPCResponse* response,
                                               google::protobuf::Closure* done) {
  DumpTable<CorvelHostRuntime>(datastore(),
                               {&CorvelInventoryRetrieveHostinDbview,
                                &VIDatastoreContents::mutable_host_info,
                                "Could not retrieve CorvelHostRuntime for Host : "},
                               response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveClusterRuntime(google::protobuf::RpcController* controller,
                                                  const RPCRequest*, RPCResponse* response,
                                                  google::protobuf::Closure* done) {
  DumpTable<CorvelClusterRuntime>(datastore(),
                                  {&CorvelInventoryRetrieveClusterinDbview,
                                   &VIDatastoreContents::mutable_cluster_info,
                                   "Could not retrieve CorvelClusterRuntime for Cluster : "},
                                  response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveNWRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest*, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  DumpTable<CorvelNWRuntime>(datastore(),
                             {&CorvelInventoryRetrievePGinDbview,
                              &VIDatastoreContents::mutable_nw_info,
                              "Could not retrieve CorvelNWRuntime for Network : "},
                             response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveSEVMRuntime(google::protobuf::RpcController* controller,
                                               const RPCRequest*, RPCResponse* response,
                                               google::protobuf::Closure* done) {
  DumpTable<CorvelSEVMRuntime>(datastore(),
                               {&CorvelInventoryRetrieveSEVMinDbview,
                                &VIDatastoreContents::mutable_sevm_info,
                                "Could not retrieve CorvelSEVMRuntime for SEVM : "},
                               response);
  CorvelCliCompleteCall(controller, response, 0, done);
}

void CorvelCliServiceImpl::RetrieveVMRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest*, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  DumpTable<CorvelVMRuntime>(datastore(),
                             {&CorvelInventoryRetrieveVMinDbview,
                              &VIDatastoreContents::mutable_vm_info,
                              "Could not retrieve CorvelVMRuntime for VM : "},
                             response);
  CorvelCliCompleteCall(controller, response, 0, done);
}
