#include "tools/corvel_cli/cli_service.h"

#include <gflags/gflags.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "proto/admin.pb.h"
#include "proto/config.pb.h"
#include "tools/corvel_cli/progress.h"

DECLARE_int32(timeout);

bool CallCliService(AdminClient* admin, const std::string& method,
                    const google::protobuf::Message& request, RPCResponse* response,
                    int timeout_sec, std::string* err) {
  const auto* m = CorvelCliService::descriptor()->FindMethodByName(method);
  if (admin->CallMethod(m, request, response, timeout_sec, err)) return true;
  if (err->find("unknown service") != std::string::npos) {
    *err = "the host runs no vCenter connector (" + *err + ")";
  }
  return false;
}

bool DumpRuntime(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                 std::string* err) {
  RPCRequest req;
  req.set_obj_type(VIDATASTORECONTENTS);
  req.mutable_filter()->mutable_vi_redis_datastore_filter()->set_table(table);
  RPCResponse rsp;
  if (!CallCliService(admin, "Read", req, &rsp, FLAGS_timeout, err)) return false;
  if (rsp.rpc_status() != 0 || rsp.resource().datastore_contents_size() != 1) {
    *err = "the connector did not dump its " + VIDatastoreObject_Name(table) + " table";
    return false;
  }
  out->Swap(rsp.mutable_resource()->mutable_datastore_contents(0));
  for (auto& vc : *out->mutable_vcenter_info()) vc.clear_password();
  return true;
}

std::string CloudRef::Label() const { return name == uuid ? uuid : name + " (" + uuid + ")"; }

bool ResolveCloud(AdminClient* admin, const std::string& key, CloudRef* out, std::string* err) {
  ConfigListReq req;
  req.set_type("Cloud");
  ConfigListRsp rsp;
  if (!admin->Call("ListObjects", req, &rsp, FLAGS_timeout, err)) return false;
  if (rsp.status() != SYSERR_SUCCESS) {
    *err = rsp.error();
    return false;
  }
  std::vector<CloudRef> named;
  for (const auto& o : rsp.objects()) {
    Cloud cloud;
    if (!ParseRecordJson(o.json(), &cloud)) continue;
    CloudRef ref{cloud.uuid(), cloud.name()};
    if (ref.uuid == key) {
      *out = ref;
      return true;
    }
    if (ref.name == key) named.push_back(ref);
  }
  if (named.size() == 1) {
    *out = named[0];
    return true;
  }
  *err = named.empty() ? "no cloud named or with uuid '" + Printable(key) + "'"
                       : "several clouds are named '" + Printable(key) + "'; give the uuid";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Waiting

WaitNotice::WaitNotice(std::string what, int max_sec)
    : what_(std::move(what)), max_sec_(max_sec), terminal_(isatty(STDERR_FILENO) != 0) {
  thread_ = std::thread([this] { Run(); });
}

WaitNotice::~WaitNotice() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (shown_ && terminal_) std::cerr << "\r\033[K" << std::flush;
}

void WaitNotice::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (int waited = 1;; ++waited) {
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return;
    if (terminal_) {
      std::cerr << "\rwaiting for " << what_ << " ... " << waited << " s (at most " << max_sec_
                << " s)" << std::flush;
    } else if (!shown_) {
      std::cerr << "waiting for " << what_ << " (at most " << max_sec_ << " s)" << std::endl;
    }
    shown_ = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Tables

int TerminalWidth() {
  winsize ws{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  const char* columns = std::getenv("COLUMNS");
  const int n = columns == nullptr ? 0 : std::atoi(columns);
  return n > 0 ? n : 0;
}

void PrintFittedTable(std::vector<std::vector<std::string>> rows, int width, std::ostream& out) {
  constexpr size_t kMinColumn = 6;
  std::vector<size_t> cols;
  for (auto& row : rows) {
    if (cols.size() < row.size()) cols.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      row[i] = Printable(row[i]);
      cols[i] = std::max(cols[i], row[i].size());
    }
  }
  auto total = [&] {
    size_t sum = cols.empty() ? 0 : 2 * (cols.size() - 1);
    for (size_t w : cols) sum += w;
    return sum;
  };
  // The first column (what each row is) is cut last.
  while (width > 0 && total() > static_cast<size_t>(width)) {
    auto widest = cols.size() > 1 ? std::max_element(cols.begin() + 1, cols.end()) : cols.end();
    if (widest == cols.end() || *widest <= kMinColumn) widest = cols.begin();
    if (widest == cols.end() || *widest <= kMinColumn) break;
    --*widest;
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      if (cell.size() > cols[i]) cell = cell.substr(0, cols[i] - 3) + "...";
      line += cell;
      if (i + 1 < row.size()) line += std::string(cols[i] - cell.size() + 2, ' ');
    }
    out << line << "\n";
  }
}
