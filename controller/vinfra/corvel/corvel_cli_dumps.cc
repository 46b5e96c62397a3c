// The diagnostic service's datastore dumps: the records of one runtime table, a page at a time,
// copied into the answer. Credentials never leave: the vCenter dump clears the password of each
// copy.
#include <google/protobuf/repeated_field.h>

#include <vector>

#include "controller/vinfra/corvel/corvel_cli_service_impl.h"
#include "controller/vinfra/corvel/corvel_common.h"
#include "platform/common/page_cursor.h"
#include "platform/svc/tcp/peer_text.h"

namespace {

// One dump: the typed lookup, the list of VIDatastoreContents it fills and the log line for a
// key that cannot be read.
template <typename Record>
struct Dump {
  // Reads one record by key inside the given transaction and returns it through the out-parameter;
  // anything other than SYSERR_SUCCESS counts as unreadable.
  Syserr (*lookup)(Transaction*, const std::string&, Record**);
  // Pointer to the VIDatastoreContents accessor of this record type's list, such as
  // mutable_vm_info.
  google::protobuf::RepeatedPtrField<Record>* (VIDatastoreContents::*list)();
  // Log prefix; the unreadable key is appended to it.
  const char* unreadable;
};

// What a copy keeps of a record: everything but credentials.
template <typename Record>
void Scrub(Record*) {}
// Only vCenter records are changed: the password is cleared on the copy, so the stored record
// keeps it. Every other type is copied whole.
template <>
void Scrub(CorvelVcenterRuntime* vc) {
  vc->clear_password();
}

// Adds one VIDatastoreContents entry holding one page of the table's readable records, in key
// order (platform/common/page_cursor.h). A request without a page size gets the whole table,
// or a failure when it would not fit in one answer. Returns the rpc_status to answer.
template <typename Record>
uint64_t DumpTable(Datastore* db, const Dump<Record>& dump, const VIRedisDatastoreFilter& filter,
                   RPCResponse* response) {
  // The record type's name scopes the page token, so a token from one table's dump cannot continue
  // another table's dump.
  const std::string scope = Record::descriptor()->name();
  kyv::PageCursor cursor;
  // A bad token fails before any contents entry is added.
  if (!kyv::DecodePageToken(filter.page_token(), scope, &cursor)) {
    response->set_error_message("page token is not one of this table's dump");
    return 1;
  }
  const bool paged = filter.has_page_size();
  // Without page_size the limits are unpaged: the whole table must fit in one answer, or the dump
  // fails below.
  kyv::PageBuilder page(scope, paged ? kyv::PagedLimits(filter.page_size()) : kyv::UnpagedLimits());
  // Added before filling; if an unpaged dump overflows, the whole resource is cleared below.
  VIDatastoreContents* contents = response->mutable_resource()->add_datastore_contents();
  std::vector<std::pair<std::string, std::string>> keys;
  // With no datastore, `keys` stays empty and the answer is an empty page.
  if (db != nullptr) db->GetAll(CorvelTable<Record>(), &keys, 0);
  // Used only for reads, so it is aborted rather than committed once the page is filled.
  auto* txn = new Transaction();
  // Shared by the two callbacks: the first stores the record it read here, and the second copies
  // whatever record the first read last.
  Record* rec = nullptr;
  const std::string next = kyv::FillPage(
      &page, keys, cursor,
      [&](const std::string& key, size_t* bytes) {
        // An unreadable key is logged and reported as not taken, rather than failing the dump.
        if (dump.lookup(txn, key, &rec) != SYSERR_SUCCESS) {
          TRACE(CorvelCliLog(), TRACE_LEVEL_DEBUG) << dump.unreadable << key;
          return false;
        }
        *bytes = rec->ByteSizeLong();
        return true;
      },
      [&](const std::string&) {
        // Appends to this table's list through the member pointer, then copies and scrubs the
        // record.
        Record* copy = (contents->*dump.list)()->Add();
        copy->CopyFrom(*rec);
        Scrub(copy);
      });
  txn->Abort(false);
  // Records too large for one answer are left out. Their keys are logged and listed in
  // skipped_keys, so the caller can see the gap.
  for (const auto& s : page.skipped()) {
    LOG(WARNING) << "dump of " << scope << ": record " << kyv::PeerText(s.key) << " left out, "
                 << s.bytes << " bytes is more than one answer carries";
    contents->add_skipped_keys(s.key);
  }
  // An unpaged dump that fills the page answers status 1 with only an error message, never a
  // partial table.
  if (!paged && page.full()) {
    response->clear_resource();
    response->set_error_message("the " + scope +
                                " table does not fit in one answer; dump it in pages (page_size)");
    return 1;
  }
  // Counts the records in this page only, not the whole table.
  contents->set_num_objects(page.records());
  // The next-page token is set only for paged dumps; unpaged ones either fit in one answer or
  // failed above.
  if (paged) contents->set_next_page_token(next);
  return 0;
}

const VIRedisDatastoreFilter& Filter(const RPCRequest* request) {
  return request->filter().vi_redis_datastore_filter();
}

}  // namespace

// Picks the runtime table to dump from the filter. An absent or unknown table answers status 0
// with no contents.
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

// Each Retrieve method pairs its table's lookup, answer list and log prefix with DumpTable, and
// answers with the status DumpTable returns.
void CorvelCliServiceImpl::RetrieveVcenterRuntime(google::protobuf::RpcController* controller,
                                                  const RPCRequest* request, RPCResponse* response,
                                                  google::protobuf::Closure* done) {
  const uint64_t status = DumpTable<CorvelVcenterRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveVcenterinDbview, &VIDatastoreContents::mutable_vcenter_info,
       "Could not retrieve CorvelVcenterRuntime for Vcenter : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveDCRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest* request, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  const uint64_t status = DumpTable<CorvelDCRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveDCinDbview, &VIDatastoreContents::mutable_dc_info,
       "Could not retrieve CorvelDCRuntime for DC : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveHostRuntime(google::protobuf::RpcController* controller,
                                               const RPCRequest* request, RPCResponse* response,
                                               google::protobuf::Closure* done) {
  const uint64_t status = DumpTable<CorvelHostRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveHostinDbview, &VIDatastoreContents::mutable_host_info,
       "Could not retrieve CorvelHostRuntime for Host : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveClusterRuntime(google::protobuf::RpcController* controller,
                                                  const RPCRequest* request, RPCResponse* response,
                                                  google::protobuf::Closure* done) {
  const uint64_t status = DumpTable<CorvelClusterRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveClusterinDbview, &VIDatastoreContents::mutable_cluster_info,
       "Could not retrieve CorvelClusterRuntime for Cluster : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveNWRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest* request, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  // Network records are read with CorvelInventoryRetrievePGinDbview and land in nw_info.
  const uint64_t status = DumpTable<CorvelNWRuntime>(
      datastore(),
      {&CorvelInventoryRetrievePGinDbview, &VIDatastoreContents::mutable_nw_info,
       "Could not retrieve CorvelNWRuntime for Network : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveSEVMRuntime(google::protobuf::RpcController* controller,
                                               const RPCRequest* request, RPCResponse* response,
                                               google::protobuf::Closure* done) {
  const uint64_t status = DumpTable<CorvelSEVMRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveSEVMinDbview, &VIDatastoreContents::mutable_sevm_info,
       "Could not retrieve CorvelSEVMRuntime for SEVM : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}

void CorvelCliServiceImpl::RetrieveVMRuntime(google::protobuf::RpcController* controller,
                                             const RPCRequest* request, RPCResponse* response,
                                             google::protobuf::Closure* done) {
  // Uses the same VM lookup as the subnet listing, but dumps every VM record page by page instead
  // of filtering them.
  const uint64_t status = DumpTable<CorvelVMRuntime>(
      datastore(),
      {&CorvelInventoryRetrieveVMinDbview, &VIDatastoreContents::mutable_vm_info,
       "Could not retrieve CorvelVMRuntime for VM : "},
      Filter(request), response);
  CorvelCliCompleteCall(controller, response, status, done);
}
