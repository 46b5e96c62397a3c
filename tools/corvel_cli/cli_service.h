// corvel-cli's access to the connector's diagnostic service (CorvelCliService) on the admin
// port: calls with their failures told in one line, the runtime tables, the clouds by name, and
// a notice while a call waits long.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/corvel_cli.pb.h"
#include "proto/corvel_runtime.pb.h"
#include "tools/corvel_cli/cli_util.h"

// Calls CorvelCliService.`method`; waits `timeout_sec` seconds. False with *err set when the
// call could not be made or the host runs no connector; the answer's rpc_status is the
// caller's to read.
bool CallCliService(AdminClient* admin, const std::string& method,
                    const google::protobuf::Message& request, RPCResponse* response,
                    int timeout_sec, std::string* err);

// Every record of a runtime table, as the connector dumps it (credentials cleared). False with
// *err set on failure.
bool DumpRuntime(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                 std::string* err);

// A configured cloud.
struct CloudRef {
  std::string uuid;
  std::string name;
  // "NAME (UUID)", or the uuid alone when they are the same.
  std::string Label() const;
};

// The cloud whose uuid, or else whose name, is `key`. False with *err set when none is, when
// several are named so, or the host could not be asked.
bool ResolveCloud(AdminClient* admin, const std::string& key, CloudRef* out, std::string* err);

// The uuid of the object of `records` (records with uuid, name and managed_object_id fields)
// that `key` names: its uuid, else its unique name or managed object reference. Empty with
// *err set when none or several match; `what` names the kind in the message.
template <typename Record>
std::string ResolveObject(const google::protobuf::RepeatedPtrField<Record>& records,
                          const std::string& key, const std::string& what, std::string* err) {
  for (const Record& r : records) {
    if (r.uuid() == key) return r.uuid();
  }
  std::vector<std::string> found;
  for (const Record& r : records) {
    if (r.name() == key || r.managed_object_id() == key) found.push_back(r.uuid());
  }
  if (found.size() == 1) return found[0];
  *err = found.empty() ? "no " + what + " named or with uuid '" + Printable(key) + "'"
                       : "several " + what + "s are named '" + Printable(key) + "'; give the uuid";
  return "";
}

// While alive, tells the operator on standard error that a call is waiting: after a second
// without an answer, "waiting for WHAT (at most N s)", kept up to date on a terminal and
// erased when the wait ends.
class WaitNotice {
 public:
  WaitNotice(std::string what, int max_sec);
  ~WaitNotice();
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

// Width of the terminal standard output goes to, or 0 when it is not a terminal (and COLUMNS
// does not say).
int TerminalWidth();

// Prints `rows` (the first is the header) as aligned columns; when `width` > 0 and the table is
// wider, the widest columns are cut (their values end in "...") until it fits or each column is
// down to 6 characters; the first column is cut only when the others cannot be.
void PrintFittedTable(std::vector<std::vector<std::string>> rows, int width, std::ostream& out);
