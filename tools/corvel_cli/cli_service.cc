/*
 * Carries out the host access declared in cli_service.h: calls to the connector's diagnostic
 * service, runtime table dumps and record lists passed on to the paged helpers, cloud lookup by
 * uuid and then by name, the vCenter manager link check, and a notice thread for long waits.
 * FindCloud feeds ResolveCloud, which feeds CloudFlag; ManagerConnected feeds ManagerFailure,
 * which turns a failure into status 4 when the link is down. WaitNotice starts its thread in the
 * constructor and shares done_ and shown_ with it under mu_; Stop, which the destructor also
 * calls, joins the thread before erasing the line.
 */
#include "tools/corvel_cli/cli_service.h"

#include <gflags/gflags.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "proto/admin.pb.h"
#include "tools/corvel_cli/paged_list.h"

DECLARE_int32(timeout);
DECLARE_string(cloud);

// A host without the connector refuses with an error that contains "unknown service"; only the
// text is reworded to name that cause, and the status the call set is kept.
bool CallCliService(AdminClient* admin, const std::string& method,
                    const google::protobuf::Message& request, RPCResponse* response,
                    int timeout_sec, CliError* err) {
  const auto* m = CorvelCliService::descriptor()->FindMethodByName(method);
  if (admin->CallMethod(m, request, response, timeout_sec, err)) return true;
  if (err->text.find("unknown service") != std::string::npos) {
    err->text = "the host runs no vCenter connector (" + err->text + ")";
  }
  return false;
}

bool DumpRuntime(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                 CliError* err) {
  return DumpRuntimeAll(admin, table, out, err);
}

bool ParseRecordJson(const std::string& json, google::protobuf::Message* out) {
  google::protobuf::util::JsonParseOptions opts;
  // Unknown fields are ignored so that records carrying fields this proto lacks still parse.
  opts.ignore_unknown_fields = true;
  return google::protobuf::util::JsonStringToMessage(json, out, opts).ok();
}

bool ListRecordTexts(AdminClient* admin, const std::string& type,
                     std::vector<std::pair<std::string, std::string>>* out, CliError* err) {
  return ListAllRecordTexts(admin, type, out, err);
}

// A cloud whose name equals its uuid is shown once; otherwise, for example, "lab (cloud-lab)".
std::string CloudRef::Label() const { return name == uuid ? uuid : name + " (" + uuid + ")"; }

namespace {

// "clouds: lab (cloud-lab), lab-b (cloud-lab-b)" or "no cloud is configured".
std::string CloudList(const std::vector<Cloud>& clouds) {
  if (clouds.empty()) return "no cloud is configured";
  std::string out;
  for (const Cloud& c : clouds) {
    out += std::string(out.empty() ? "clouds: " : ", ") + CloudRef{c.uuid(), c.name()}.Label();
  }
  return out;
}

}  // namespace

bool FindCloud(AdminClient* admin, const std::string& key, Cloud* out, CliError* err) {
  std::vector<Cloud> clouds;
  if (!ListRecords(admin, &clouds, err)) return false;
  for (const Cloud& c : clouds) {
    // A uuid match is tried first and wins even when another cloud's name equals the key.
    if (c.uuid() == key) {
      *out = c;
      return true;
    }
  }
  // Pointers into clouds stay valid because the vector is not changed after this point.
  std::vector<const Cloud*> named;
  for (const Cloud& c : clouds) {
    if (c.name() == key) named.push_back(&c);
  }
  if (named.size() == 1) {
    *out = *named[0];
    return true;
  }
  // No match gives status 3 with every cloud listed; two clouds named "lab" give status 2 with
  // both uuids, so the operator can retry with one.
  if (named.empty()) {
    *err = CliError(kExitNotFound, "no cloud named or with uuid '" + key + "' (" + CloudList(clouds) + ")");
  } else {
    std::string uuids;
    for (const Cloud* c : named) uuids += (uuids.empty() ? "" : ", ") + c->uuid();
    *err = CliError(kExitUsage,
                    "several clouds are named '" + key + "'; give the uuid (" + uuids + ")");
  }
  return false;
}

bool ResolveCloud(AdminClient* admin, const std::string& key, CloudRef* out, CliError* err) {
  Cloud cloud;
  if (!FindCloud(admin, key, &cloud, err)) return false;
  *out = CloudRef{cloud.uuid(), cloud.name()};
  return true;
}

bool CloudFlag(AdminClient* admin, CloudRef* out, CliError* err) {
  *out = CloudRef();
  // Without the flag the CloudRef stays empty and the call succeeds.
  if (!FlagGiven("cloud")) return true;
  return ResolveCloud(admin, FLAGS_cloud, out, err);
}

bool ManagerConnected(AdminClient* admin, CliError* err) {
  NullObj req;
  HostStatus status;
  if (!admin->Call("GetStatus", req, &status, FLAGS_timeout, err)) return false;
  // A host without a connector has no link to check: its own answers tell.
  bool connector = false;
  // The host counts as running a connector only when "corvel" is among its listed services.
  for (const auto& s : status.services()) connector = connector || s == "corvel";
  if (!connector || status.vcmgr_connected()) return true;
  *err = CliError(kExitUnreachable,
                  "the vCenter manager is not connected to the host " + admin->host() + ":" +
                      std::to_string(admin->port()) + " (see corvel-cli status)");
  return false;
}

CliError ManagerFailure(AdminClient* admin, const CliError& err) {
  // Statuses 4 and 5 already describe the link or the time, so they are returned without asking
  // the host again.
  if (err.code == kExitUnreachable || err.code == kExitTimedOut) return err;
  CliError link;
  // A failed status check changes the answer only when it reports status 4; for example err
  // "refused" with status 1 and the link down becomes status 4 with "refused; the vCenter manager
  // is not connected ...".
  if (!ManagerConnected(admin, &link) && link.code == kExitUnreachable) {
    return CliError(kExitUnreachable, err.text + "; " + link.text);
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// Waiting

WaitNotice::WaitNotice(std::string what, int max_sec)
    : what_(std::move(what)), max_sec_(max_sec), terminal_(isatty(STDERR_FILENO) != 0) {
  // Started in the body, after every member is initialised, so that Run never sees an unset field.
  thread_ = std::thread([this] { Run(); });
}

void WaitNotice::Stop() {
  // A thread that is no longer joinable means Stop has already run, so the destructor's call after
  // an explicit Stop does nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // done_ is set under mu_ so that Run cannot miss it between testing its predicate and starting
    // to sleep.
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // shown_ is read after the join, when no other thread can still write it.
  if (shown_ && terminal_) {
    WriteControl(std::cerr, "\r\033[K");
    std::cerr.flush();
  }
}

void WaitNotice::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (int waited = 1;; ++waited) {
    // The predicate makes the wait end early once done_ is set and guards against spurious
    // wakeups; each timeout adds one second, so the first notice appears after one second.
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return;
    if (terminal_) {
      WriteControl(std::cerr, "\r");
      std::cerr << "waiting for " << what_ << " ... " << waited << " s (at most " << max_sec_
                << " s)" << std::flush;
    } else if (!shown_) {
      std::cerr << "waiting for " << what_ << " (at most " << max_sec_ << " s)" << std::endl;
    }
    shown_ = true;
  }
}
