/*
 * Implements the admin client's lazy connection and how its failures map to exit statuses, the
 * token-file and write-timeout choices, error and warning printing, and column tables fitted to a
 * width. AdminClient::Call looks up a ConfigService method by name and goes through the virtual
 * CallMethod. On its first use, CallMethod reads the admin token, presents it as the hello
 * credential and connects; afterwards it only calls. A failed call becomes status 4, 5 or 1
 * depending on whether the connection was lost, the text starts with "no answer from ", or
 * neither. PrintTable makes cells printable, measures columns, shrinks them to the width, then
 * pads.
 */
#include "tools/corvel_cli/cli_util.h"

#include <gflags/gflags.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/svc/admin_token.h"
#include "proto/admin.pb.h"

DECLARE_int32(timeout);
DECLARE_string(token_file);

namespace {

const char kNoAnswerPrefix[] = "no answer from ";

}  // namespace

bool AdminClient::Call(const std::string& method, const google::protobuf::Message& request,
                       google::protobuf::Message* response, int timeout_sec, CliError* err) {
  // Named calls go through the virtual CallMethod, so a test double that overrides only CallMethod
  // also answers every Call.
  return CallMethod(ConfigService::descriptor()->FindMethodByName(method), request, response,
                    timeout_sec, err);
}

bool AdminClient::CallMethod(const google::protobuf::MethodDescriptor* method,
                             const google::protobuf::Message& request,
                             google::protobuf::Message* response, int timeout_sec,
                             CliError* err) {
  std::string text;
  // connected_ turns true only after a successful Connect, so a failed token read or connect is
  // tried again, token and all, on the next call.
  if (!connected_) {
    const std::string token_file = AdminTokenFile();
    std::string token;
    if (!kyv::ReadAdminToken(token_file, false, &token, &text)) {
      *err = CliError(kExitUnreachable, text + "; nothing was sent (--token-file or $" +
                                            kyv::kAdminTokenFileEnv +
                                            " names the file hearthd keeps its token in)");
      return false;
    }
    client_.set_hello_credential(token);
    bool refused = false;
    // `refused` separates a host that turned the token down from one that could not be reached;
    // both give status 4 but different advice.
    if (!client_.Connect(host_, std::to_string(port_), connect_timeout_ms_, &text, &refused)) {
      *err = CliError(kExitUnreachable,
                      refused ? "the host refused the admin token of " + token_file + ": " + text
                              : text + " (is hearthd running there? see --host and --admin-port)");
      return false;
    }
    connected_ = true;
  }
  if (client_.Call(method, request, response, timeout_sec, &text)) return true;
  // A connection that dropped during the call is status 4 whatever the text says, and this is
  // checked before the time-out test.
  if (!client_.connected()) {
    *err = CliError(kExitUnreachable, text);
  } else if (text.rfind(kNoAnswerPrefix, 0) == 0) {
    *err = CliError(kExitTimedOut, text + " (--timeout sets the wait)");
  } else {
    *err = CliError(kExitFailed, "the host refused the call: " + text);
  }
  return false;
}

std::string AdminTokenFile() {
  // An empty --token-file and an empty environment variable both count as not given, so the
  // default path is the last fallback.
  if (!FLAGS_token_file.empty()) return FLAGS_token_file;
  const char* env = std::getenv(kyv::kAdminTokenFileEnv);
  if (env != nullptr && *env != '\0') return env;
  return kyv::kDefaultAdminTokenPath;
}

// When --timeout is not given, 90 seconds are used, which is longer than the host's 60 s connector
// wait.
int WriteTimeout() { return FlagGiven("timeout") ? FLAGS_timeout : 90; }

bool FlagGiven(const char* gflag) { return !gflags::GetCommandLineFlagInfoOrDie(gflag).is_default; }

int Fail(const CliError& err) {
  std::cerr << "corvel-cli: " << Printable(err.text) << "\n";
  // A CliError still carrying kExitOk is turned into kExitFailed, so Fail never returns success.
  return err.code == kExitOk ? kExitFailed : err.code;
}

int Fail(const std::string& text) { return Fail(CliError(kExitFailed, text)); }

void Warn(const std::string& text) { std::cerr << "corvel-cli: warning: " << Printable(text) << "\n"; }

void PrintJson(const JsonValue& value) { std::cout << value.Dump(); }

int TerminalWidth() {
  winsize ws{};
  // The real terminal width wins; COLUMNS is read only when stdout is not a tty or the ioctl
  // fails, and a non-numeric or negative COLUMNS gives 0.
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  const char* columns = std::getenv("COLUMNS");
  const int n = columns == nullptr ? 0 : std::atoi(columns);
  return n > 0 ? n : 0;
}

void PrintTable(std::vector<std::vector<std::string>> rows, std::ostream& out, int width) {
  constexpr size_t kMinColumn = 6;
  std::vector<size_t> cols;
  for (auto& row : rows) {
    // Rows may differ in length; cols grows to the longest row, and missing cells add nothing.
    if (cols.size() < row.size()) cols.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      row[i] = Printable(row[i]);
      cols[i] = std::max(cols[i], DisplayWidth(row[i]));
    }
  }
  auto total = [&] {
    // Column widths plus two spaces between neighbours; widths 4, 10, 8 give 22 + 4 = 26.
    size_t sum = cols.empty() ? 0 : 2 * (cols.size() - 1);
    for (size_t w : cols) sum += w;
    return sum;
  };
  // The first column (what each row is) is cut last.
  while (width > 0 && total() > static_cast<size_t>(width)) {
    // One character is taken per pass from the widest non-first column, the earliest on ties. With
    // widths {4,10,8} and width 20, six passes give {4,6,6}, which totals 20.
    auto widest = cols.size() > 1 ? std::max_element(cols.begin() + 1, cols.end()) : cols.end();
    if (widest == cols.end() || *widest <= kMinColumn) widest = cols.begin();
    // When every column is already 6 or less, the loop stops even though the table is still wider
    // than `width`.
    if (widest == cols.end() || *widest <= kMinColumn) break;
    --*widest;
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string cell = CutToWidth(row[i], cols[i]);
      line += cell;
      // Padding follows the cut cell's display width; the last cell gets none, so lines carry no
      // trailing spaces.
      if (i + 1 < row.size()) line += std::string(cols[i] - DisplayWidth(cell) + 2, ' ');
    }
    out << line << "\n";
  }
}

void PrintFittedTable(std::vector<std::vector<std::string>> rows, std::ostream& out) {
  // A width of 0, meaning not a terminal, leaves every column uncut.
  PrintTable(std::move(rows), out, TerminalWidth());
}
