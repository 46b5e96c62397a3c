// A stand-in for a host's admin port for corvel-cli's unit tests, and a way to run the whole
// command line against it with its output captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

namespace corvel_cli_test {

// What the stand-in host holds and how it answers.
struct HostSetup {
  // The clouds: lab (cloud-lab) and far (cloud-far); lab has one host (esx-01, host-10) and one
  // port group (dvpg-web, dvportgroup-21, subnet 10.20.1.0/24), one SE VM (se-1, named se-one)
  // and raised two events.
  bool manager_connected = true;
  bool runs_connector = true;
  // Put in every name the host answers with, to see that nothing prints it raw.
  std::string name_suffix;
  // When set, every call fails with this.
  bool fail_calls = false;
  CliError failure;
};

// Answers in the host's place and records every call as "Method request-as-text [N s]", N the
// seconds the call may wait.
class FakeHost : public AdminClient {
 public:
  FakeHost(const HostSetup& setup, std::vector<std::string>* calls)
      : AdminClient("", 0), setup_(setup), calls_(calls) {}

  bool CallMethod(const google::protobuf::MethodDescriptor* method,
                  const google::protobuf::Message& request, google::protobuf::Message* response,
                  int timeout_sec, CliError* err) override;

 private:
  HostSetup setup_;
  std::vector<std::string>* calls_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  // "connect HOST:PORT" when the command made its admin client, then every call made.
  std::vector<std::string> calls;
};

// Runs corvel-cli `args` against a FakeHost with standard output and error captured; the flags
// are restored after.
Outcome RunCli(const std::vector<std::string>& args, const HostSetup& setup = HostSetup());

std::string Joined(const std::vector<std::string>& words, const char* sep);

}  // namespace corvel_cli_test
