// Pieces shared by corvel-cli's commands: the admin connection, bounded file reads, output.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "platform/svc/tcp/blocking_rpc_client.h"

// The host's admin port, connected on the first call so that commands can refuse bad input
// before they touch the network.
class AdminClient {
 public:
  AdminClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  virtual ~AdminClient() = default;
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // Calls ConfigService.`method` and waits up to `timeout_sec` seconds (> 0). False with *err
  // set when the connection or the call failed.
  bool Call(const std::string& method, const google::protobuf::Message& request,
            google::protobuf::Message* response, int timeout_sec, std::string* err);
  // Calls `method` of any service the admin port serves (the connector's included). Virtual so
  // that tests can answer in the host's place.
  virtual bool CallMethod(const google::protobuf::MethodDescriptor* method,
                          const google::protobuf::Message& request,
                          google::protobuf::Message* response, int timeout_sec, std::string* err);

 private:
  std::string host_;
  int port_;
  bool connected_ = false;
  BlockingRpcClient client_;
};

// Largest file `config put TYPE @FILE` reads.
constexpr size_t kMaxRecordFileBytes = 16u << 20;

// Reads the file at `path` into *out in bounded chunks. False with *err set when it cannot be
// read or holds more than `max_bytes` (then at most max_bytes + one chunk were read).
bool ReadFileBounded(const std::string& path, size_t max_bytes, std::string* out,
                     std::string* err);

// Seconds a write waits for its answer: --timeout when given, else longer than the host's own
// wait for the vCenter connector (60 s by default), so that the host's clear answer comes first.
int WriteTimeout();

// Prints "corvel-cli: MSG" on standard error and returns the exit status of a failure (1).
int Fail(const std::string& msg);

// `m` as indented JSON with the schema's field names.
std::string ToJson(const google::protobuf::Message& m);

// `s` with every control character replaced by '?', so that a stored value cannot break a
// table or send escape sequences to the terminal.
std::string Printable(const std::string& s);

// Prints `rows` as columns aligned on their widest cell, two spaces apart.
void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out);
