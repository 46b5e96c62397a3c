// On every host of a controller cluster: a copy of the stored Cloud records kept current from
// this host's commits and, through the change feed, from every other host's. Whenever it
// changes, the host logs a digest of it, so that an operator (or the partition test) can check
// that every host sees the records the database holds:
//   cluster: Cloud mirror: N records, digest 0123456789abcdef
// The digest is FNV-1a (64 bits) over the records in key order, each as
// "<key>\0<configuration type>\0<configuration bytes, hex>\0<runtime type>\0<runtime bytes,
// hex>\n".
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/datastore.h"

class ClusterMirror : public DbCommitListener {
 public:
  // Reads the stored Clouds of `db` now and listens to its commits until destroyed; logs on
  // `io`. Neither is owned; both must outlive this.
  ClusterMirror(Datastore* db, boost::asio::io_context* io);
  ~ClusterMirror() override;
  ClusterMirror(const ClusterMirror&) = delete;
  ClusterMirror& operator=(const ClusterMirror&) = delete;

  void OnCommit(const std::vector<DbChange>& changes) override;
  bool Watches(const std::string& table) const override { return table == table_; }
  // Missed changes of other hosts: every stored Cloud is read again.
  void OnChangesMissed() override;

  size_t size() const { return records_.size(); }
  uint64_t Digest() const;

 private:
  void Reread();
  void Changed();

  Datastore* db_;
  std::string table_;
  std::map<std::string, std::string> records_;  // key -> the record's line in the digest
  boost::asio::steady_timer report_;
  bool report_due_ = false;
  std::shared_ptr<char> alive_;
};
