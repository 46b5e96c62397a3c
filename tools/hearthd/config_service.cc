/*
 * Serves the host's admin RPCs over the datastore. A write goes through PrepareWrite (served type,
 * CheckConfigJson, protobuf's JSON parser, CheckConfigRecord, key reconciliation, optional merge
 * with the stored record), then CheckCloud for a Cloud, then a committed transaction. A Cloud with
 * a vCenter configuration is then sent to the connector through CallValidateVcenter, and the RPC
 * completes in its callback through ReportConnector; deleting such a cloud asks the connector to
 * flush first and deletes in the callback. Reads go through ReadStored and Shown and print a
 * credential-scrubbed copy, and listings are cut into pages by PageBuilder. Each handler runs
 * `done` on every path, either before returning or from the connector's callback.
 */
#include "tools/hearthd/config_service.h"

#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>

#include <utility>
#include <vector>

#include "controller/vinfra/corvel/corvel_globals.h"
#include "controller/vinfra/corvel/corvel_inventory.h"
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/common/page_cursor.h"
#include "platform/common/record_filter.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/transaction.h"
#include "platform/events/event_api.h"
#include "platform/svc/tcp/peer_text.h"
#include "tools/hearthd/cloud_validation.h"
#include "tools/hearthd/config_json.h"
#include "tools/hearthd/credential_scrub.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The record types the host serves. Configuration records are written, read and deleted; the
// connector's runtime records and statuses are only read.
const char* const kConfigTypes[] = {
    "Cloud",  "Cluster", "SystemConfiguration", "Image",  "ServiceEngineGroup", "ServiceEngine",
    "VrfContext", "IpamDnsProviderProfile", "Tenant", "IpAddrGroup"};
// Listed only for reads: Served consults this table only after a write has already been refused,
// so a runtime type named in PutObject or DeleteObject is answered as read-only.
const char* const kRuntimeTypes[] = {
    "CorvelVcenterRuntime", "CorvelDCRuntime",         "CorvelClusterRuntime",
    "CorvelHostRuntime",    "CorvelVMRuntime",         "CorvelSEVMRuntime",
    "CorvelNWRuntime",      "CorvelControllerRuntime", "CloudConnectorStatus"};

// At most this much of a type name the peer sent is quoted back.
constexpr size_t kMaxQuotedBytes = 128;

// Selects which tables Served accepts: kRead admits kConfigTypes and kRuntimeTypes, kWrite only
// kConfigTypes.
enum class Access { kRead, kWrite };

// Bounds the echo of peer-sent text: a 1 MiB type name of 'T' comes back as a quote, 128 'T's,
// "..." and a quote, which keeps error texts short (the tests require under 400 bytes).
std::string Quoted(const std::string& text) {
  if (text.size() <= kMaxQuotedBytes) return "'" + text + "'";
  return "'" + text.substr(0, kMaxQuotedBytes) + "...'";
}

bool Served(const std::string& type, Access access) {
  for (const char* t : kConfigTypes) {
    if (type == t) return true;
  }
  if (access == Access::kWrite) return false;
  for (const char* t : kRuntimeTypes) {
    if (type == t) return true;
  }
  return false;
}

// The message type named `type` when the host serves it for `access`; otherwise null with
// `*error` set.
const Descriptor* FindType(const std::string& type, Access access, std::string* error) {
  // The allow-list is checked before the pool lookup, so types the generated pool also knows, such
  // as google.protobuf.Value or RPC request messages, are never parsed from a client's JSON.
  const Descriptor* d =
      Served(type, access)
          ? google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type)
          : nullptr;
  // A second Served call with kRead tells a runtime type asked for writing ("read-only") apart
  // from every other miss; a served name the pool lacks also ends here, reported as unknown.
  if (d == nullptr) {
    *error = Served(type, Access::kRead)
                 ? "record type " + Quoted(type) + " is read-only"
                 : "unknown record type " + Quoted(type);
  }
  return d;
}

// A fresh, empty instance of the generated type, owned by the caller; protobuf's parser fills it
// in PrepareWrite.
std::unique_ptr<Message> NewMessage(const Descriptor* d) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The record's singular string `uuid` field, or nullptr.
const FieldDescriptor* UuidField(const Descriptor* d) {
  const FieldDescriptor* f = d->FindFieldByName("uuid");
  // Anything else counts as no uuid field, because PrepareWrite calls GetString and SetString on
  // the result, which reflection accepts only for a singular string field.
  if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING || f->is_repeated()) {
    return nullptr;
  }
  return f;
}

// A stored (configuration, runtime) pair; either may be null.
struct Stored {
  // The status of GetInternal; the halves mean something only when it is SYSERR_SUCCESS.
  Syserr status = SYSERR_SUCCESS;
  std::unique_ptr<Message> cfg;
  std::unique_ptr<Message> rt;
};

Stored ReadStored(Datastore* db, const std::string& table, const std::string& key) {
  // Whatever GetInternal leaves in these pointers is adopted by `out` regardless of the status, so
  // the caller owns and frees both halves.
  Message* cfg = nullptr;
  Message* rt = nullptr;
  Stored out;
  out.status = db->GetInternal(table, key, &cfg, &rt);
  out.cfg.reset(cfg);
  out.rt.reset(rt);
  return out;
}

// What GetObject and ListObjects show of a stored pair: the half of the requested type.
const Message* Shown(const Stored& s, const Descriptor* d) {
  // A Cloud request shows the configuration half; whenever that half is missing or of another
  // type, as for a runtime type such as CorvelVMRuntime, the runtime half is shown, and the result
  // may be null.
  return s.cfg != nullptr && s.cfg->GetDescriptor() == d ? s.cfg.get() : s.rt.get();
}

Syserr StoreConfig(Datastore* db, const std::string& table, const std::string& key,
                   const Message& record) {
  auto* txn = new Transaction(db);  // freed by Commit or Abort
  // Written as the configuration half with no runtime half; on failure Abort releases the
  // transaction, as Commit does on the other path.
  Syserr err = txn->db_view()->DbUpdate(DbIndex(table, key), &record, nullptr, false, false, false);
  if (err != SYSERR_SUCCESS) {
    txn->Abort(false);
    return err;
  }
  return txn->Commit(false);
}

Syserr DeleteStored(Datastore* db, const std::string& table, const std::string& key) {
  // The stored pair is read first because the deleting DbUpdate (true as its fourth argument) is
  // given both current halves.
  Stored s = ReadStored(db, table, key);
  // A missing key returns GetInternal's status without opening a transaction.
  if (s.status != SYSERR_SUCCESS) return s.status;
  auto* txn = new Transaction(db);
  Syserr err = txn->db_view()->DbUpdate(DbIndex(table, key), s.cfg.get(), s.rt.get(), true, false,
                                        false);
  if (err != SYSERR_SUCCESS) {
    txn->Abort(false);
    return err;
  }
  return txn->Commit(false);
}

// Clears in `to` every list that `from` sets and recurses into the messages both set, so that
// to->MergeFrom(from) then replaces lists as a whole and merges messages field by field.
void ClearListsToReplace(const Message& from, Message* to) {
  const auto* refl = from.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(from, &fields);
  // Example: stored list [a, b], request sets [c]; the list is cleared here and MergeFrom appends,
  // giving [c] instead of [a, b, c]. ListFields reports only set fields, so a list the request
  // leaves empty keeps its stored elements.
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      to->GetReflection()->ClearField(to, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               to->GetReflection()->HasField(*to, f)) {
      // Recursion only where `to` already holds the sub-message, so nested lists are replaced too;
      // a sub-message only the request sets is copied whole by MergeFrom.
      ClearListsToReplace(refl->GetMessage(from, f), to->GetReflection()->MutableMessage(to, f));
    }
  }
}

bool ToJson(const Message& msg, std::string* out) {
  // The copy is scrubbed, not `msg`, so the stored record and the caller's message keep their
  // credentials.
  auto copy = std::unique_ptr<Message>(msg.New());
  copy->CopyFrom(msg);
  ScrubCredentials(copy.get());
  google::protobuf::util::JsonPrintOptions opts;
  // Proto field names in the output; CheckConfigJson accepts them as well as JSON names, so a
  // printed record can be written back.
  opts.preserve_proto_field_names = true;
  // Callers ignore a false result and send whatever `out` then holds.
  return google::protobuf::util::MessageToJsonString(*copy, out, opts).ok();
}

// The record in binary, scrubbed as ToJson scrubs it.
void ToBinary(const Message& msg, std::string* out) {
  auto copy = std::unique_ptr<Message>(msg.New());
  copy->CopyFrom(msg);
  ScrubCredentials(copy.get());
  // The result of SerializeToString is not checked; `out` is sent as it stands.
  copy->SerializeToString(out);
}

template <typename Rsp>
void Fail(Rsp* rsp, Syserr status, const std::string& error) {
  rsp->set_status(status);
  rsp->set_error(error);
}

bool HasVcenter(const Message* record) {
  // False for a null record and for any record that is not a Cloud, so callers may pass stored.cfg
  // unchecked.
  const auto* cloud = dynamic_cast<const Cloud*>(record);
  return cloud != nullptr && cloud->has_vcenter_configuration();
}

}  // namespace

ConfigServiceImpl::ConfigServiceImpl(Datastore* db, Options options)
    : db_(db), options_(std::move(options)) {}

bool ConfigServiceImpl::PrepareWrite(const ConfigObject& req, std::unique_ptr<Message>* record,
                                     std::string* key, ConfigObjectRsp* rsp) {
  // Steps run from cheapest to dearest and each refusal returns before anything is stored: type,
  // raw JSON, parse, parsed values, key, then the merge read.
  std::string error;
  const Descriptor* d = FindType(req.type(), Access::kWrite, &error);
  if (d == nullptr) {
    Fail(rsp, SYSERR_INVALID_ARG, error);
    return false;
  }
  // Checked before the parser sees it: the parser guesses where it should refuse.
  error = CheckConfigJson(req.json(), d);
  if (!error.empty()) {
    Fail(rsp, SYSERR_INVALID_ARG, "bad " + req.type() + " JSON: " + error);
    return false;
  }
  auto msg = NewMessage(d);
  google::protobuf::util::JsonParseOptions opts;
  // Unknown fields are refused by the parser too, not only by CheckConfigJson.
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(req.json(), msg.get(), opts);
  if (!st.ok()) {
    Fail(rsp, SYSERR_INVALID_ARG, "bad " + req.type() + " JSON: " + std::string(st.message()));
    return false;
  }
  // Checked after parsing because address, range and text limits apply to the typed values.
  error = CheckConfigRecord(*msg);
  if (!error.empty()) {
    Fail(rsp, SYSERR_INVALID_ARG, "bad " + req.type() + " record: " + error);
    return false;
  }
  const FieldDescriptor* uuid_field = UuidField(d);
  // The request's uuid wins and the record's own is the fallback: request "" and record "c1" give
  // key "c1"; request "c2" and record "c1" are refused below; request "c2" and a record without
  // uuid give "c2".
  const std::string own = uuid_field ? msg->GetReflection()->GetString(*msg, uuid_field) : "";
  *key = req.uuid().empty() ? own : req.uuid();
  if (key->empty()) {
    Fail(rsp, SYSERR_INVALID_ARG, "the record has no uuid");
    return false;
  }
  if (!own.empty() && own != *key) {
    Fail(rsp, SYSERR_INVALID_ARG, "the record's uuid '" + own + "' is not its key '" + *key + "'");
    return false;
  }
  // Written back so the stored record's uuid equals its key even when only the request named it.
  if (uuid_field != nullptr) msg->GetReflection()->SetString(msg.get(), uuid_field, *key);

  if (req.mode() == CONFIG_WRITE_MERGE) {
    // A merge needs a stored configuration record of the same type; a missing key, a failed read
    // or a pair without such a half all answer SYSERR_DB_OBJ_NOT_FOUND.
    Stored stored = ReadStored(db_, db_table_name_from_pb(d->name()), *key);
    if (stored.status != SYSERR_SUCCESS || stored.cfg == nullptr ||
        stored.cfg->GetDescriptor() != d) {
      Fail(rsp, SYSERR_DB_OBJ_NOT_FOUND, "no " + req.type() + " with uuid " + *key);
      return false;
    }
    // Lists the request sets replace the stored ones and whatever it leaves unset keeps its stored
    // value; the stored runtime half is dropped and only the merged configuration goes on.
    ClearListsToReplace(*msg, stored.cfg.get());
    stored.cfg->MergeFrom(*msg);
    msg = std::move(stored.cfg);
  }
  *record = std::move(msg);
  return true;
}

void ConfigServiceImpl::ReportConnector(const ConnectorAnswer& answer, const std::string& uuid,
                                        const std::string& done_text,
                                        ConfigObjectRsp* rsp) const {
  // Prefix of every failure text, e.g. "Cloud c1 is stored, but " before the connector's problem.
  const std::string but = "Cloud " + uuid + " is " + done_text + ", but ";
  // No answer at all: the call's own error becomes the status and corvel_status stays unset; with
  // validate_timeout_sec 60 the timeout text ends "did not answer within 60 s".
  if (!answer.answered) {
    LOG(WARNING) << "config: Cloud " << kyv::PeerText(uuid)
                 << ": no answer from the vCenter connector: " << answer.call_error_text;
    Fail(rsp, answer.call_error,
         answer.call_error == SYSERR_RPC_TIMED_OUT
             ? but + "the vCenter connector did not answer within " +
                   std::to_string(options_.validate_timeout_sec) + " s"
             : but + "the vCenter connector could not be asked: " + answer.call_error_text);
    return;
  }
  const VIValidateVcenterRsp& r = answer.response;
  LOG(INFO) << "config: Cloud " << kyv::PeerText(uuid) << ": the vCenter connector answered "
            << CORVEL_STATUS_Name(r.status());
  // The connector's status and text are copied even on failure, so the client sees them next to
  // the admin status.
  rsp->set_corvel_status(r.status());
  if (r.has_response_string()) rsp->set_response_string(r.response_string());
  // On success the status the caller already set (SYSERR_SUCCESS) stands.
  if (r.status() == CORVEL_SUCCESS) return;
  const std::string detail = r.response_string().empty() ? "" : ": " + r.response_string();
  // Only bad credentials map to their own admin status; every other connector status becomes
  // SYSERR_FAILURE with its name in the text.
  if (r.status() == CORVEL_BAD_CREDENTIALS) {
    Fail(rsp, SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS, but + "the vCenter login failed" + detail);
  } else {
    Fail(rsp, SYSERR_FAILURE,
         but + "the vCenter connector answered " + CORVEL_STATUS_Name(r.status()) + detail);
  }
}

void ConfigServiceImpl::PutObject(google::protobuf::RpcController*, const ConfigObject* req,
                                  ConfigObjectRsp* rsp, google::protobuf::Closure* done) {
  std::unique_ptr<Message> record;
  std::string key;
  if (!PrepareWrite(*req, &record, &key, rsp)) return done->Run();
  // Kept for the connector call below, where HasVcenter has shown it is not null.
  const auto* cloud = dynamic_cast<const Cloud*>(record.get());
  if (cloud != nullptr) {
    // CheckCloud sees the final record, so a merged Cloud is checked together with its stored
    // fields.
    const std::string why = CheckCloud(*cloud);
    if (!why.empty()) {
      Fail(rsp, SYSERR_INVALID_ARG, "Cloud " + key + ": " + why);
      return done->Run();
    }
  }
  // Stored first: the connector reads the stored cloud while it validates.
  Syserr err = StoreConfig(db_, db_table_name_from_pb(record->GetDescriptor()->name()), key,
                           *record);
  if (err != SYSERR_SUCCESS) {
    Fail(rsp, err, "the write of " + req->type() + " " + key + " failed");
    return done->Run();
  }
  // Success is set before the connector is asked: the record stays stored whatever it answers, and
  // ReportConnector overwrites the status only on a failing or missing answer.
  rsp->set_status(SYSERR_SUCCESS);
  rsp->mutable_object()->set_type(req->type());
  rsp->mutable_object()->set_uuid(key);
  // A non-Cloud, a Cloud without vCenter configuration, or a host without connector completes
  // here, synchronously.
  if (!HasConnector() || !HasVcenter(record.get())) return done->Run();

  const vCenterConfiguration& vc = cloud->vcenter_configuration();
  // Every text of the record came from the client: escaped, so that it keeps to its line.
  LOG(INFO) << "config: Cloud " << kyv::PeerText(key)
            << " stored; the vCenter connector validates " << kyv::PeerText(vc.vcenter_url())
            << " datacenter " << kyv::PeerText(vc.datacenter()) << " as user "
            << kyv::PeerText(vc.username());
  // The callback keeps key, rsp, done and this, not `req` or `record`, so `rsp` and the service
  // must still exist when the connector answers or the call times out.
  CallValidateVcenter(ValidationRequest(*cloud), options_.validate_timeout_sec,
                      [this, key, rsp, done](const ConnectorAnswer& answer) {
                        ReportConnector(answer, key, "stored", rsp);
                        done->Run();
                      });
}

void ConfigServiceImpl::DeleteObject(google::protobuf::RpcController*, const ConfigObject* req,
                                     ConfigObjectRsp* rsp, google::protobuf::Closure* done) {
  std::string error;
  const Descriptor* d = FindType(req->type(), Access::kWrite, &error);
  // Unlike GetObject, a deletion needs an explicit uuid, and its type must be writable.
  if (d == nullptr || req->uuid().empty()) {
    Fail(rsp, SYSERR_INVALID_ARG, d == nullptr ? error : "a uuid is needed");
    return done->Run();
  }
  const std::string table = db_table_name_from_pb(d->name());
  const std::string key = req->uuid();
  Stored stored = ReadStored(db_, table, key);
  // The read's own status (e.g. SYSERR_DB_OBJ_NOT_FOUND) is the answer for a missing record.
  if (stored.status != SYSERR_SUCCESS) {
    Fail(rsp, stored.status, "no " + req->type() + " with uuid " + key);
    return done->Run();
  }
  if (!HasConnector() || !HasVcenter(stored.cfg.get())) {
    // No connector involved: the deletion's status is the whole answer, with no error text.
    rsp->set_status(DeleteStored(db_, table, key));
    return done->Run();
  }
  // The connector drops the cloud's inventory first; the record goes whatever it answers, so
  // that a cloud the connector cannot handle can still be deleted.
  LOG(INFO) << "config: Cloud " << kyv::PeerText(key)
            << ": the vCenter connector drops its inventory before the deletion";
  // HasVcenter has shown that the stored configuration is a Cloud, which this cast relies on; the
  // flush request is built from the record as stored before deletion.
  CallValidateVcenter(FlushRequest(static_cast<const Cloud&>(*stored.cfg)),
                      options_.validate_timeout_sec,
                      [this, table, key, rsp, done](const ConnectorAnswer& answer) {
                        // Deleted whatever the connector answered and whether it answered; the
                        // pair is read again here, so what goes is the record as it stands when
                        // the callback runs.
                        const Syserr err = DeleteStored(db_, table, key);
                        if (err != SYSERR_SUCCESS) {
                          Fail(rsp, err, "the deletion of Cloud " + key + " failed");
                        } else {
                          // Only a successful deletion lets ReportConnector add the connector's
                          // outcome; a failed deletion reports its own error.
                          rsp->set_status(SYSERR_SUCCESS);
                          ReportConnector(answer, key, "deleted", rsp);
                        }
                        done->Run();
                      });
}

void ConfigServiceImpl::GetObject(google::protobuf::RpcController*, const ConfigObject* req,
                                  ConfigObjectRsp* rsp, google::protobuf::Closure* done) {
  std::string error;
  const Descriptor* d = FindType(req->type(), Access::kRead, &error);
  if (d == nullptr) {
    Fail(rsp, SYSERR_INVALID_ARG, error);
    return done->Run();
  }
  // The requested uuid goes to the datastore as given, an empty one included.
  Stored stored = ReadStored(db_, db_table_name_from_pb(d->name()), req->uuid());
  if (stored.status != SYSERR_SUCCESS) {
    Fail(rsp, stored.status, "no " + req->type() + " with uuid " + req->uuid());
    return done->Run();
  }
  std::string json;
  // A stored pair with no half to show answers success with empty JSON.
  if (const Message* shown = Shown(stored, d)) ToJson(*shown, &json);
  rsp->set_status(SYSERR_SUCCESS);
  rsp->mutable_object()->set_type(req->type());
  rsp->mutable_object()->set_uuid(req->uuid());
  rsp->mutable_object()->set_json(json);
  done->Run();
}

void ConfigServiceImpl::ListObjects(google::protobuf::RpcController*, const ConfigListReq* req,
                                    ConfigListRsp* rsp, google::protobuf::Closure* done) {
  std::string error;
  const Descriptor* d = FindType(req->type(), Access::kRead, &error);
  if (d == nullptr) {
    Fail(rsp, SYSERR_INVALID_ARG, error);
    return done->Run();
  }
  const std::string table = db_table_name_from_pb(d->name());
  kyv::PageCursor cursor;
  // A token names the type it was made for; one from a Cloud listing is refused for Tenant.
  if (!kyv::DecodePageToken(req->page_token(), d->name(), &cursor)) {
    Fail(rsp, SYSERR_INVALID_ARG, "page token is not one of the " + d->name() + " listing");
    return done->Run();
  }
  std::vector<kyv::FilterTerm> terms;
  if (!kyv::ParseRecordFilter(req->filter(), d, d->name(), &terms, &error)) {
    Fail(rsp, SYSERR_INVALID_ARG, error);
    return done->Run();
  }
  // Only a singular string cloud_uuid field can be compared; for any other type a cloud_uuid
  // filter matches nothing.
  const google::protobuf::FieldDescriptor* cloud_field = d->FindFieldByName("cloud_uuid");
  if (cloud_field != nullptr && (cloud_field->is_repeated() ||
                                 cloud_field->cpp_type() !=
                                     google::protobuf::FieldDescriptor::CPPTYPE_STRING)) {
    cloud_field = nullptr;
  }
  const bool filtered = !terms.empty() || req->has_cloud_uuid();
  std::vector<std::pair<std::string, std::string>> pairs;
  // Every key of the table is loaded here; records are read one at a time as FillPage visits them.
  Syserr err = db_->GetAll(table, &pairs, 0);
  if (err != SYSERR_SUCCESS) {
    Fail(rsp, err, "cannot list " + table);
    return done->Run();
  }
  // A page at a time (platform/common/page_cursor.h); a caller that sends no page size gets
  // every record in one answer, or a refusal when they would not fit in one.
  const bool paged = req->has_page_size();
  kyv::PageLimits limits = paged ? kyv::PagedLimits(req->page_size()) : kyv::UnpagedLimits();
  // A filtered, paged listing also bounds how many records one call examines, so a filter that
  // matches little cannot walk the whole table in one call.
  if (paged && filtered) limits.max_examined = kyv::kMaxPageExamined;
  kyv::PageBuilder page(d->name(), limits);
  std::string json;
  const std::string next = kyv::FillPage(
      &page, pairs, cursor,
      [&](const std::string& key, size_t* bytes) {
        Stored stored = ReadStored(db_, table, key);
        if (stored.status != SYSERR_SUCCESS) return false;
        const Message* shown = Shown(stored, d);
        if (filtered) {
          if (shown == nullptr || !kyv::RecordMatches(*shown, terms)) return false;
          if (req->has_cloud_uuid() &&
              (cloud_field == nullptr ||
               shown->GetReflection()->GetString(*shown, cloud_field) != req->cloud_uuid())) {
            return false;
          }
        }
        // `json` is shared with the second callback, which swaps the text left here into the
        // answer; cleared so a record with nothing to show carries an empty text.
        json.clear();
        if (shown != nullptr) {
          if (req->binary()) {
            ToBinary(*shown, &json);
          } else {
            ToJson(*shown, &json);
          }
        }
        *bytes = json.size() + key.size() + req->type().size();
        return true;
      },
      [&](const std::string& key) {
        ConfigObject* out = rsp->add_objects();
        out->set_type(req->type());
        out->set_uuid(key);
        (req->binary() ? out->mutable_binary() : out->mutable_json())->swap(json);
      });
  // A record larger than any answer is named rather than sent, so a paging client still moves past
  // it.
  for (const auto& s : page.skipped()) {
    LOG(WARNING) << "list of " << d->name() << ": record " << kyv::PeerText(s.key) << " left out, "
                 << s.bytes << " bytes is more than one answer carries";
    rsp->add_skipped_uuids(s.key);
  }
  // Without a page size the answer is all or nothing: a listing that does not fit drops every
  // object already added and asks for paging.
  if (!paged && page.full()) {
    rsp->clear_objects();
    Fail(rsp, SYSERR_FAILURE,
         "the " + d->name() + " records do not fit in one answer; list them in pages (page_size)");
    return done->Run();
  }
  // Only a paged listing carries a token.
  if (paged) rsp->set_next_page_token(next);
  rsp->set_status(SYSERR_SUCCESS);
  done->Run();
}

void ConfigServiceImpl::GetEvents(google::protobuf::RpcController*, const EventTailReq* req,
                                  EventTailRsp* rsp, google::protobuf::Closure* done) {
  // The whole event tail of the process-wide sink.
  const auto& tail = EventSink::Get().tail();
  size_t n = tail.size();
  // Example: 10 events and max 3 give first = 7, so indices 9, 8 and 7 are considered; a max of 0,
  // below 0, or 10 and more considers all.
  size_t first = (req->max() > 0 && static_cast<size_t>(req->max()) < n) ? n - req->max() : 0;
  // The tail is bounded in count, not in bytes: keep the newest events that fit in one answer.
  std::vector<size_t> kept;
  size_t bytes = 0;
  for (size_t i = n; i > first; --i) {
    // 16 bytes per event are allowed on top of its encoded size.
    const size_t size = tail[i - 1].ByteSizeLong() + 16;
    // Walking newest first, the first event that does not fit ends the walk, so the answer is the
    // newest unbroken run; only an event no answer could hold alone is passed over.
    if (bytes + size > kyv::kMaxRecordBytes) {
      if (size > kyv::kMaxRecordBytes) continue;  // one that no answer can carry
      break;
    }
    bytes += size;
    kept.push_back(i - 1);
  }
  // `kept` is newest first; reversed here so events go out oldest first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) *rsp->add_events() = tail[*it];
  // Counts events inside the requested window that were not sent, passed-over oversized ones
  // included.
  if (kept.size() < n - first) {
    rsp->set_events_left_out(static_cast<int32_t>(n - first - kept.size()));
  }
  done->Run();
}

void ConfigServiceImpl::GetStatus(google::protobuf::RpcController*, const NullObj*,
                                  HostStatus* rsp, google::protobuf::Closure* done) {
  // The connector's fields are filled only when the global connector service exists in this
  // process.
  if (CorvelServiceImpl* svc = CorvelGlobals::corvel_service()) {
    rsp->set_controller_uuid(svc->controller_uuid());
    rsp->set_controller_vm_mor(svc->controller_vm_mor());
    for (const auto& ip : svc->controller_ips()) rsp->add_controller_ips(ip);
    rsp->set_vcmgr_link_ups(svc->tcp_up_count());
    rsp->add_services("corvel");
    rsp->set_discovery_slots_in_use(svc->num_outstanding_cloud_req());
    rsp->set_discovery_slots_peak(svc->discovery_slots_peak());
    for (const CorvelInventory* inv : svc->vcenter_map()) {
      // Per cloud: whether it holds a discovery slot, and whether it waits for one.
      if (inv->holds_discovery_slot_) rsp->add_clouds_discovering(inv->cloud_uuid_);
      if (inv->waiting_in_cloud_throttle) rsp->add_clouds_waiting_for_slot(inv->cloud_uuid_);
    }
  }
  // An empty link_up reports not connected; empty role and cluster_leader leave their fields
  // unset.
  rsp->set_vcmgr_connected(options_.link_up && options_.link_up());
  if (options_.role) rsp->set_role(options_.role());
  if (options_.cluster_leader) rsp->set_cluster_leader(options_.cluster_leader());
  done->Run();
}
