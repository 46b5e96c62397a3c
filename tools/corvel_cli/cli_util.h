// Pieces shared by corvel-cli's commands: the admin connection, the invocation a handler gets,
// how failures and answers are printed.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/svc/tcp/blocking_rpc_client.h"
#include "tools/corvel_cli/cli_error.h"
#include "tools/corvel_cli/json.h"
#include "tools/corvel_cli/text.h"

// The host's admin port, connected on the first call so that commands can refuse bad input
// before they touch the network.
class AdminClient {
 public:
  AdminClient(std::string host, int port, int connect_timeout_ms = 5000)
      : host_(std::move(host)), port_(port), connect_timeout_ms_(connect_timeout_ms) {}
  virtual ~AdminClient() = default;
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // The connection presents the token of AdminTokenFile(), read when it connects.
  // Calls ConfigService.`method` and waits up to `timeout_sec` seconds (> 0).
  bool Call(const std::string& method, const google::protobuf::Message& request,
            google::protobuf::Message* response, int timeout_sec, CliError* err);
  // Calls `method` of any service the admin port serves (the connector's included). False with
  // *err set when the call failed: status 4 when the host cannot be reached, the admin token
  // cannot be read or the host refused it, or the connection was lost, 5 when no answer came in time, 1 when the host refused the call. Virtual so that
  // tests can answer in the host's place.
  virtual bool CallMethod(const google::protobuf::MethodDescriptor* method,
                          const google::protobuf::Message& request,
                          google::protobuf::Message* response, int timeout_sec, CliError* err);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
  int connect_timeout_ms_;
  bool connected_ = false;
  BlockingRpcClient client_;
};

// The admin token file: --token-file, else the file $KYV_ADMIN_TOKEN_FILE names, else
// var/admin.token (where hearthd started from this directory with default flags keeps it).
std::string AdminTokenFile();

// Makes a client of the admin port at host:port; it connects on its first call.
using AdminConnector =
    std::function<std::unique_ptr<AdminClient>(const std::string& host, int port)>;

struct Command;

// A configured cloud.
struct CloudRef {
  std::string uuid;
  std::string name;
  // "NAME (UUID)", or the uuid alone when they are the same.
  std::string Label() const;
};

// What a command's handler is given: the command, its positional arguments (after its words;
// flags are in the FLAGS_ variables), the cloud --cloud names (resolved before the handler runs;
// empty when not given) and the host.
struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string> args;
  CloudRef cloud;
  AdminClient* admin = nullptr;
  AdminConnector connect;
  std::string host;
  int port = 0;

  // Another connection to the same host, for a call that runs beside the main one.
  std::unique_ptr<AdminClient> Connect() const { return connect(host, port); }
};

// Seconds a write waits for its answer: --timeout when given, else longer than the host's own
// wait for the vCenter connector (60 s by default), so that the host's clear answer comes first.
int WriteTimeout();
// True when --`gflag` (its stored name) was given on the command line.
bool FlagGiven(const char* gflag);

// Prints "corvel-cli: TEXT" (made printable) on standard error; returns the error's status.
int Fail(const CliError& err);
// The same with status 1.
int Fail(const std::string& text);
// Prints "corvel-cli: warning: TEXT" on standard error.
void Warn(const std::string& text);

// Prints `value` on standard output.
void PrintJson(const JsonValue& value);

// Width of the terminal standard output goes to, or 0 when it is not a terminal (and COLUMNS
// does not say).
int TerminalWidth();

// Prints `rows` as columns aligned on their widest cell, two spaces apart, every cell made
// printable. When `width` > 0 and the table is wider, the widest columns are cut (their values
// end in "...") until it fits or each is down to 6 characters; the first column is cut only
// when the others cannot be.
void PrintTable(std::vector<std::vector<std::string>> rows, std::ostream& out, int width = 0);
// PrintTable cut to the terminal's width.
void PrintFittedTable(std::vector<std::vector<std::string>> rows, std::ostream& out);
