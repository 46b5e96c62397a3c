// corvel-cli: the operator's command line over a host's admin port.
#include <memory>
#include <string>

#include "tools/corvel_cli/command_line.h"

int main(int argc, char** argv) {
  return RunCommandLine(argc, argv, [](const std::string& host, int port) {
    return std::make_unique<AdminClient>(host, port);
  });
}
