/*
 * Picks the vCenter password from the first source given, in order: --password-file, --password,
 * KYV_VCENTER_PASSWORD, then a prompt on the terminal. Giving both flags is refused before any is
 * read. Prompt turns terminal echo off for the read and restores it afterwards.
 */
#include "tools/corvel_cli/credentials.h"

#include <gflags/gflags.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "tools/corvel_cli/cli_util.h"
#include "tools/corvel_cli/files.h"

DECLARE_string(password);
DECLARE_string(password_file);

const char kPasswordEnv[] = "KYV_VCENTER_PASSWORD";

namespace {

std::string FirstLine(std::string text) {
  // Cuts at the first CR or LF: "pw\r\n" gives "pw".
  const size_t eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  return text;
}

// Reads one line from the terminal on standard input with echo off; false when none came. Echo
// goes off before the prompt shows, so that a user who types at once is never echoed.
bool Prompt(const std::string& prompt, std::string* out) {
  termios saved{};
  // tcgetattr fails when standard input is not a terminal; echo is then neither changed nor
  // restored.
  const bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cerr << Printable(prompt) << ": " << std::flush;
  std::string line;
  char c;
  bool got = false;
  // Reads byte by byte until CR, LF or end of input. A bare Enter sets got while leaving the line
  // empty.
  while (read(STDIN_FILENO, &c, 1) == 1) {
    got = true;
    if (c == '\n' || c == '\r') break;
    // Bytes beyond the limit are read and dropped, so the rest of the line is still consumed.
    if (line.size() < kMaxPasswordFileBytes) line.push_back(c);
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // Ends the prompt line, since with echo off the user's Enter was not shown.
  std::cerr << "\n";
  *out = line;
  return got;
}

}  // namespace

bool ReadPassword(bool required, const std::string& prompt, std::string* out, CliError* err) {
  out->clear();
  const bool file = FlagGiven("password_file");
  // FlagGiven tells a flag given on the line apart from its default, so an explicit empty
  // --password reaches the check below.
  const bool typed = FlagGiven("password");
  if (file && typed) {
    *err = CliError(kExitUsage, "give --password or --password-file, not both");
    return false;
  }
  if (file) {
    if (!ReadRegularFile(FLAGS_password_file, kMaxPasswordFileBytes, out, err)) return false;
    *out = FirstLine(*out);
    if (out->empty()) {
      *err = CliError(kExitFailed, Printable(FLAGS_password_file) + " holds no password on its first line");
      return false;
    }
    return true;
  }
  if (typed) {
    if (FLAGS_password.empty()) {
      *err = CliError(kExitUsage, "--password is empty");
      return false;
    }
    Warn("--password can be read by other users of this machine; use --password-file or " +
         std::string(kPasswordEnv));
    *out = FLAGS_password;
    return true;
  }
  // A set but empty variable counts as not set.
  if (const char* env = std::getenv(kPasswordEnv); env != nullptr && *env != '\0') {
    *out = FirstLine(env);
    return true;
  }
  // An optional password may stay empty.
  if (!required) return true;
  // An empty answer to the prompt falls through to the usage error.
  if (isatty(STDIN_FILENO) && Prompt(prompt, out) && !out->empty()) return true;
  *err = CliError(kExitUsage, "a password is needed: --password-file=PATH, " +
                                  std::string(kPasswordEnv) +
                                  ", or run on a terminal to be asked for it");
  return false;
}
