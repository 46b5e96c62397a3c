/*
 * Mirrors the stored Cloud records as one text line per key and logs a digest of them after
 * changes. The constructor registers as a listener and reads every record. Commits edit single
 * lines, and missed changes reread the whole table. Changed arms one timer so that a burst of
 * changes produces one log line, and alive_ lets a late timer handler see that the mirror is gone.
 */
#include "tools/hearthd/cluster_mirror.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "controller/vinfra/corvel/corvel_common.h"

namespace {

// Changes are reported at most this often (a resynchronisation writes many at once).
constexpr std::chrono::milliseconds kReportDelay{200};

void AppendHalf(const google::protobuf::Message* m, std::string* line) {
  static const char kHex[] = "0123456789abcdef";
  std::string bytes;
  if (m != nullptr) {
    line->append(m->GetDescriptor()->full_name());
    m->SerializePartialToString(&bytes);
  }
  // The separator is written even for a null message, so every line has the same number of fields.
  // Each byte then becomes two lowercase hex digits, for example 0x3a becomes "3a".
  line->push_back('\0');
  for (unsigned char c : bytes) {
    line->push_back(kHex[c >> 4]);
    line->push_back(kHex[c & 0xf]);
  }
}

std::string LineOf(const std::string& key, const google::protobuf::Message* cfg,
                   const google::protobuf::Message* rt) {
  std::string line = key;
  line.push_back('\0');
  AppendHalf(cfg, &line);
  line.push_back('\0');
  AppendHalf(rt, &line);
  line.push_back('\n');
  return line;
}

}  // namespace

ClusterMirror::ClusterMirror(Datastore* db, boost::asio::io_context* io)
    : db_(db),
      table_(db_table_name_from_pb(Cloud::descriptor()->name())),
      report_(*io),
      alive_(std::make_shared<char>(0)) {
  db_->AddCommitListener(this);
  Reread();
}

ClusterMirror::~ClusterMirror() {
  // Resetting alive_ first means that a handler still queued finds an expired weak pointer and
  // returns without touching the mirror.
  alive_.reset();
  db_->RemoveCommitListener(this);
}

void ClusterMirror::OnCommit(const std::vector<DbChange>& changes) {
  bool changed = false;
  for (const DbChange& c : changes) {
    if (c.index.table() != table_) continue;
    changed = true;
    if (c.deleted) {
      records_.erase(c.index.key());
    } else {
      records_[c.index.key()] = LineOf(c.index.key(), c.cfg, c.runtime);
    }
  }
  if (changed) Changed();
}

void ClusterMirror::OnChangesMissed() { Reread(); }

void ClusterMirror::Reread() {
  std::set<std::string> keys;
  if (db_->GetKeys(table_, &keys) != SYSERR_SUCCESS) {
    LOG(ERROR) << "cluster: cannot read the stored Clouds for the mirror";
    return;
  }
  // The map is cleared only after the key list has been read. A record that then fails to read
  // drops out of the mirror.
  records_.clear();
  for (const std::string& key : keys) {
    std::unique_ptr<google::protobuf::Message> cfg, rt;
    if (db_->Read(DbIndex(table_, key), &cfg, &rt) == SYSERR_SUCCESS) {
      records_[key] = LineOf(key, cfg.get(), rt.get());
    }
  }
  Changed();
}

uint64_t ClusterMirror::Digest() const {
  uint64_t h = 14695981039346656037ull;
  for (const auto& [key, line] : records_) {
    for (unsigned char c : line) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  return h;
}

void ClusterMirror::Changed() {
  // A report that is already pending covers this change too, because it reads records_ when it
  // fires rather than now.
  if (report_due_) return;
  report_due_ = true;
  std::weak_ptr<char> alive = alive_;
  report_.expires_after(kReportDelay);
  report_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.lock() == nullptr) return;
    report_due_ = false;
    char digest[17];
    // Sixteen hex digits plus the terminator fill the 17-byte buffer.
    std::snprintf(digest, sizeof(digest), "%016llx", static_cast<unsigned long long>(Digest()));
    LOG(INFO) << "cluster: Cloud mirror: " << records_.size() << " records, digest " << digest;
  });
}
