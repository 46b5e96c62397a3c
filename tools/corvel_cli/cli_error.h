// corvel-cli's exit statuses and the failure that carries one up to the command's end.
#pragma once

#include <string>
#include <utility>

// What a script can rely on: the status tells the kind of failure, standard error the details.
enum ExitCode : int {
  kExitOk = 0,           // the command did what it was asked
  kExitFailed = 1,       // the operation failed (refused, or a step went wrong)
  kExitUsage = 2,        // the command line is wrong: nothing was sent
  kExitNotFound = 3,     // a cloud, SE, host, port group or record named on the line does not exist
  // The host or its vCenter manager cannot be reached, or the link was lost; also when the
  // admin token file cannot be read (nothing was sent) or the host refused its token.
  kExitUnreachable = 4,
  kExitTimedOut = 5,     // no answer within the time allowed
};

// A failure: its exit status and one line for the operator (made printable when printed).
struct CliError {
  int code = kExitFailed;
  std::string text;

  CliError() = default;
  CliError(int c, std::string t) : code(c), text(std::move(t)) {}
};
