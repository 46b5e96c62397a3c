// corvel-cli's access to what the host serves beside its configuration records: the connector's
// diagnostic service (CorvelCliService), its runtime tables, the clouds by name or uuid, the
// link to the vCenter manager, and a notice while a call waits long.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/config.pb.h"
#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "tools/corvel_cli/cli_util.h"

// Calls CorvelCliService.`method`; waits `timeout_sec` seconds. False with *err set when the
// call could not be made or the host runs no connector; the answer's rpc_status is the
// caller's to read.
bool CallCliService(AdminClient* admin, const std::string& method,
                    const google::protobuf::Message& request, RPCResponse* response,
                    int timeout_sec, CliError* err);

// Every record of a runtime table, as the connector dumps it (credentials cleared), page by
// page.
bool DumpRuntime(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                 CliError* err);

// The records of runtime `table` (the `list` of VIDatastoreContents it fills) that belong to
// `cloud_uuid` (all when empty).
template <typename Record>
bool CloudRecords(AdminClient* admin, VIDatastoreObject table,
                  google::protobuf::RepeatedPtrField<Record>* (VIDatastoreContents::*list)(),
                  const std::string& cloud_uuid, google::protobuf::RepeatedPtrField<Record>* out,
                  CliError* err) {
  VIDatastoreContents contents;
  if (!DumpRuntime(admin, table, &contents, err)) return false;
  for (Record& r : *(contents.*list)()) {
    if (cloud_uuid.empty() || r.cloud_uuid() == cloud_uuid) out->Add()->Swap(&r);
  }
  return true;
}

// Parses a record as the host's configuration service prints it (unknown fields ignored).
bool ParseRecordJson(const std::string& json, google::protobuf::Message* out);

// Every stored record of the type named `type`, as (uuid, JSON text) pairs, page by page.
bool ListRecordTexts(AdminClient* admin, const std::string& type,
                     std::vector<std::pair<std::string, std::string>>* out, CliError* err);

// Every stored record of type Record (an unreadable one fails the whole).
template <typename Record>
bool ListRecords(AdminClient* admin, std::vector<Record>* out, CliError* err) {
  std::vector<std::pair<std::string, std::string>> texts;
  const std::string type = Record::descriptor()->full_name();
  if (!ListRecordTexts(admin, type, &texts, err)) return false;
  for (const auto& [uuid, json] : texts) {
    Record r;
    if (!ParseRecordJson(json, &r)) {
      *err = CliError(kExitFailed, "the host answered an unreadable " + type + " " + uuid);
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

// The cloud whose uuid, or else whose name, is `key` (its whole record in *out). Fails with
// status 3 and the list of clouds when none is, 2 when several are named so.
bool FindCloud(AdminClient* admin, const std::string& key, Cloud* out, CliError* err);
bool ResolveCloud(AdminClient* admin, const std::string& key, CloudRef* out, CliError* err);
// The cloud of --cloud: false with *err set when it names none; an empty CloudRef when the flag
// is not given.
bool CloudFlag(AdminClient* admin, CloudRef* out, CliError* err);

// The uuid of the object of `records` (records with uuid, name and managed_object_id fields)
// that `key` names: its uuid, else its unique name or managed object reference. Empty with
// *err set (status 3 when none matches, 2 when several do); `what` names the kind.
template <typename Record>
std::string ResolveObject(const google::protobuf::RepeatedPtrField<Record>& records,
                          const std::string& key, const std::string& what, CliError* err) {
  for (const Record& r : records) {
    if (r.uuid() == key) return r.uuid();
  }
  std::vector<std::string> found;
  for (const Record& r : records) {
    if (r.name() == key || r.managed_object_id() == key) found.push_back(r.uuid());
  }
  if (found.size() == 1) return found[0];
  *err = found.empty()
             ? CliError(kExitNotFound, "no " + what + " named or with uuid '" + key + "'")
             : CliError(kExitUsage, "several " + what + "s are named '" + key + "'; give the uuid");
  return "";
}

// Whether the host's link to the vCenter manager is up (true for a host that runs no connector:
// there is none to check). False with *err set (status 4) when it is down, or when the host
// could not be asked.
bool ManagerConnected(AdminClient* admin, CliError* err);
// The failure to tell after a call that needed the vCenter manager failed with `err`: status 4
// when the host's link to it is down now, else `err` as it is.
CliError ManagerFailure(AdminClient* admin, const CliError& err);

// While alive, tells the operator on standard error that a call is waiting: after a second
// without an answer, "waiting for WHAT (at most N s)", kept up to date on a terminal and
// erased when the wait ends.
class WaitNotice {
 public:
  WaitNotice(std::string what, int max_sec);
  ~WaitNotice() { Stop(); }
  // Ends the notice (its line erased on a terminal), so that what is printed next starts a
  // line of its own.
  void Stop();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  void Run();

  std::string what_;
  int max_sec_;
  bool terminal_;
  bool done_ = false;
  bool shown_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};
