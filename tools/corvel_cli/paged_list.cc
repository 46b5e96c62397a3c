/*
 * Drives paged listings from the host. FetchAllPages calls a page function with the previous
 * page's token until a page returns an empty one. Each listing supplies a function that builds one
 * request and folds its page into the caller's output. One PageProgress lives across the loop; it
 * is redrawn after each page and erased by its destructor whether the listing succeeds or fails.
 */
#include "tools/corvel_cli/paged_list.h"

#include <gflags/gflags.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>

#include "proto/admin.pb.h"
#include "tools/corvel_cli/text.h"

// Each page call gets this timeout, so it bounds one page, not the whole listing.
DECLARE_int32(timeout);

namespace {

// "listing vms: 12000 records" on a terminal's standard error once a listing has taken a
// second, redrawn after each page and erased at the end.
class PageProgress {
 public:
  explicit PageProgress(std::string what)
      : what_(std::move(what)),
        terminal_(isatty(STDERR_FILENO) != 0),
        start_(std::chrono::steady_clock::now()) {}
  // "\r\033[K" returns to the start of the line and clears it. This happens only if a line was
  // drawn.
  ~PageProgress() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
  }
  void Update(size_t records) {
    // The clock is checked only when a page arrives, so the first line appears after the first
    // page that finishes past one second.
    if (!terminal_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    shown_ = true;
    std::cerr << "\r\033[Klisting " << what_ << ": " << records << " records" << std::flush;
  }

 private:
  std::string what_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};

void WarnSkipped(const std::string& what, const std::string& key) {
  Warn("the host left out " + what + " record " + Printable(key) +
       ": it is larger than one answer can carry");
}

}  // namespace

bool FetchAllPages(const std::string& what, const PageFetch& fetch, CliError* err) {
  PageProgress progress(what);
  std::set<std::string> seen;
  std::string token;
  size_t total = 0;
  do {
    std::string next;
    size_t records = 0;
    if (!fetch(token, &next, &records, err)) return false;
    total += records;
    progress.Update(total);
    // Only non-empty tokens are kept, since the empty one ends the loop. A repeat, as in pages a,
    // b, a, would cycle forever.
    if (!next.empty() && !seen.insert(next).second) {
      *err = CliError(kExitFailed, "the host's listing of " + what +
                                       " does not end: it gave the "
                                       "same page token twice");
      return false;
    }
    token = std::move(next);
  } while (!token.empty());
  return true;
}

bool DumpRuntimeAll(AdminClient* admin, VIDatastoreObject table, VIDatastoreContents* out,
                    CliError* err) {
  const std::string what = VIDatastoreObject_Name(table);
  // Cleared first because pages are merged in and every set list is counted below.
  out->Clear();
  const bool ok = FetchAllPages(
      what,
      [&](const std::string& token, std::string* next, size_t* records, CliError* e) {
        RPCRequest req;
        req.set_obj_type(VIDATASTORECONTENTS);
        VIRedisDatastoreFilter* filter = req.mutable_filter()->mutable_vi_redis_datastore_filter();
        filter->set_table(table);
        filter->set_page_size(kCliPageSize);
        if (!token.empty()) filter->set_page_token(token);
        RPCResponse rsp;
        if (!CallCliService(admin, "Read", req, &rsp, FLAGS_timeout, e)) return false;
        if (rsp.rpc_status() != 0 || rsp.resource().datastore_contents_size() != 1) {
          std::string text = "the connector did not dump its " + what + " table";
          if (!rsp.error_message().empty()) text += ": " + rsp.error_message();
          *e = CliError(kExitFailed, text);
          return false;
        }
        VIDatastoreContents* page = rsp.mutable_resource()->mutable_datastore_contents(0);
        for (const std::string& key : page->skipped_keys()) WarnSkipped(what, key);
        *records = static_cast<size_t>(page->num_objects());
        *next = page->next_page_token();
        // MergeFrom appends repeated fields and overwrites set singular ones, so these per-page
        // fields are cleared first. Otherwise skipped keys would pile up and be counted as
        // records, and the last page's token would stay in out.
        page->clear_next_page_token();
        page->clear_skipped_keys();
        page->clear_num_objects();
        out->MergeFrom(*page);
        return true;
      },
      err);
  if (!ok) return false;
  // What the unpaged dump answered: the count of records the answer holds.
  const auto* refl = out->GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(*out, &fields);
  int64_t count = 0;
  for (const auto* f : fields) {
    if (f->is_repeated()) count += refl->FieldSize(*out, f);
  }
  out->set_num_objects(count);
  // Done after merging, so no page's password reaches the caller.
  for (auto& vc : *out->mutable_vcenter_info()) vc.clear_password();
  return true;
}

bool ListAllRecordTexts(AdminClient* admin, const std::string& type,
                        std::vector<std::pair<std::string, std::string>>* out, CliError* err) {
  // Pairs are appended without clearing out, so after a failed page, out keeps the records of the
  // earlier pages.
  return FetchAllPages(
      type + " records",
      [&](const std::string& token, std::string* next, size_t* records, CliError* e) {
        ConfigListReq req;
        req.set_type(type);
        req.set_page_size(kCliPageSize);
        if (!token.empty()) req.set_page_token(token);
        ConfigListRsp rsp;
        if (!admin->Call("ListObjects", req, &rsp, FLAGS_timeout, e)) return false;
        if (rsp.status() != SYSERR_SUCCESS) {
          *e = CliError(kExitFailed,
                        rsp.error().empty() ? "the host could not list " + type : rsp.error());
          return false;
        }
        for (const std::string& uuid : rsp.skipped_uuids()) WarnSkipped(type, uuid);
        for (auto& o : *rsp.mutable_objects()) {
          out->emplace_back(o.uuid(), std::move(*o.mutable_json()));
        }
        *records = static_cast<size_t>(rsp.objects_size());
        *next = rsp.next_page_token();
        return true;
      },
      err);
}
