// The vCenter password, taken one way by every command that needs one: --password-file (a
// regular file, its first line), else --password (with a warning: other users of the machine
// can read command lines), else the environment variable KYV_VCENTER_PASSWORD, else, when
// standard input is a terminal and the password is required, a prompt without echo.
#pragma once

#include <string>

#include "tools/corvel_cli/cli_error.h"

// The environment variable a password may come from.
extern const char kPasswordEnv[];

// Reads the password into *out. `required`: a command that cannot go without one (then a
// missing password is a usage error, after the prompt when there is a terminal); otherwise
// *out stays empty when none is given. `prompt` is what the prompt asks ("vCenter password for
// USER at URL"). False with *err set: status 2 for --password with --password-file, an empty
// --password or none given; 1 for a file that cannot be read or holds no password.
bool ReadPassword(bool required, const std::string& prompt, std::string* out, CliError* err);
